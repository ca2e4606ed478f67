-- +goose Up
-- Raw usage records of a resource for an instant. Nothing writes them
-- today; the daily clean-up deletes those older than the retention.
CREATE TABLE IF NOT EXISTS subscription_usages (
    id BIGINT UNSIGNED AUTO_INCREMENT PRIMARY KEY,
    sid VARCHAR(50) NOT NULL,
    subscription_id BIGINT UNSIGNED NULL,
    resource_type VARCHAR(50) NOT NULL DEFAULT 'node',
    resource_id BIGINT UNSIGNED NOT NULL DEFAULT 0,
    upload BIGINT UNSIGNED NOT NULL DEFAULT 0,
    download BIGINT UNSIGNED NOT NULL DEFAULT 0,
    total BIGINT UNSIGNED NOT NULL DEFAULT 0,
    period DATETIME(6) NOT NULL,
    created_at DATETIME(6) NULL,
    updated_at DATETIME(6) NULL,
    UNIQUE KEY uk_subscription_usages_sid (sid),
    INDEX idx_subscription (subscription_id),
    INDEX idx_resource (resource_type, resource_id),
    INDEX idx_resource_period (period)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- +goose Down
DROP TABLE IF EXISTS subscription_usages;
