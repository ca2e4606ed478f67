-- +goose Up
-- The identity every server process on this database shares: the first
-- process to start makes it, every later one reads it. The messages the
-- processes send each other over Redis name their deployment by it (with
-- the Redis database number), however each process names the database's
-- host. A copy of the database carries its source's: delete the row in a
-- copy that is to run beside its source, and the next start makes a new one.
CREATE TABLE IF NOT EXISTS deployment_identity (
    id TINYINT UNSIGNED NOT NULL PRIMARY KEY,
    identity CHAR(32) NOT NULL,
    created_at DATETIME(6) NOT NULL
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- +goose Down
DROP TABLE IF EXISTS deployment_identity;
