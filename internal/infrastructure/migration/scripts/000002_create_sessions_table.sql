-- +goose Up
-- One row per signed-in device. Only hashes of the tokens are kept. The device
-- name and the user agent come from the client's User-Agent header, so they
-- are TEXT: an unusually long header must not make the sign-in fail.
CREATE TABLE IF NOT EXISTS sessions (
    id VARCHAR(64) NOT NULL PRIMARY KEY,
    user_id BIGINT UNSIGNED NOT NULL,
    device_name TEXT NOT NULL,
    device_type VARCHAR(50) NOT NULL DEFAULT '',
    ip_address VARCHAR(255) NOT NULL DEFAULT '',
    user_agent TEXT NOT NULL,
    token_hash VARCHAR(64) NOT NULL DEFAULT '',
    refresh_token_hash VARCHAR(64) NOT NULL DEFAULT '',
    expires_at DATETIME(6) NOT NULL,
    last_activity_at DATETIME(6) NOT NULL,
    created_at DATETIME(6) NOT NULL,
    INDEX idx_sessions_token_hash (token_hash),
    INDEX idx_sessions_refresh_token_hash (refresh_token_hash),
    INDEX idx_sessions_user_id_expires_at (user_id, expires_at)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- +goose Down
DROP TABLE IF EXISTS sessions;
