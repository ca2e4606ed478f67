-- +goose Up
-- API tokens of subscriptions: only the SHA-256 of the plain token and its
-- first characters are kept. Rows are deleted for good (no soft delete).
CREATE TABLE IF NOT EXISTS subscription_tokens (
    id BIGINT UNSIGNED AUTO_INCREMENT PRIMARY KEY,
    sid VARCHAR(50) NOT NULL COMMENT 'Stripe-style ID: stoken_xxx',
    subscription_id BIGINT UNSIGNED NOT NULL,
    name VARCHAR(100) NOT NULL,
    token_hash VARCHAR(64) NOT NULL,
    prefix VARCHAR(20) NOT NULL,
    scope VARCHAR(20) NOT NULL,
    expires_at DATETIME(6) NULL,
    last_used_at DATETIME(6) NULL,
    last_used_ip VARCHAR(45) NULL,
    usage_count BIGINT UNSIGNED NULL DEFAULT 0,
    is_active BOOLEAN NULL DEFAULT TRUE,
    created_at DATETIME(6) NULL,
    revoked_at DATETIME(6) NULL,
    UNIQUE KEY uk_subscription_tokens_sid (sid),
    UNIQUE KEY uk_subscription_tokens_token_hash (token_hash),
    INDEX idx_subscription_token (subscription_id),
    INDEX idx_expires_at (expires_at),
    INDEX idx_active (is_active)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- +goose Down
DROP TABLE IF EXISTS subscription_tokens;
