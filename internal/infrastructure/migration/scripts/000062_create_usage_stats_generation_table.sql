-- +goose Up
-- A counter that every write of daily statistics rows (and their day
-- totals) and every deletion of a subscription raises in its own
-- transaction. The statistics reads that keep results in memory read it
-- first, so a result is used only while nothing it was summed from has
-- changed, in any process.
CREATE TABLE IF NOT EXISTS usage_stats_generation (
    id TINYINT UNSIGNED NOT NULL PRIMARY KEY,
    generation BIGINT UNSIGNED NOT NULL DEFAULT 0
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

INSERT IGNORE INTO usage_stats_generation (id, generation) VALUES (1, 0);

-- +goose Down
DROP TABLE IF EXISTS usage_stats_generation;
