-- +goose Up
-- Daily and monthly traffic per subscription and resource. `period` holds
-- the business-zone date on which the day (or the month) begins, so the
-- rows of a business day keep their date whatever the zone's offset.
-- A NULL subscription_id never collides under the unique key.
CREATE TABLE IF NOT EXISTS subscription_usage_stats (
    id BIGINT UNSIGNED AUTO_INCREMENT PRIMARY KEY,
    sid VARCHAR(50) NOT NULL,
    subscription_id BIGINT UNSIGNED NULL,
    resource_type VARCHAR(50) NOT NULL DEFAULT 'node',
    resource_id BIGINT UNSIGNED NOT NULL DEFAULT 0,
    upload BIGINT UNSIGNED NOT NULL DEFAULT 0,
    download BIGINT UNSIGNED NOT NULL DEFAULT 0,
    total BIGINT UNSIGNED NOT NULL DEFAULT 0,
    granularity VARCHAR(10) NOT NULL,
    period DATE NOT NULL,
    created_at DATETIME(6) NULL,
    updated_at DATETIME(6) NULL,
    UNIQUE KEY uk_subscription_usage_stats_sid (sid),
    UNIQUE KEY uk_subscription_usage_stats_row (subscription_id, resource_type, resource_id, granularity, period),
    INDEX idx_subscription_period (subscription_id, granularity, period),
    INDEX idx_resource_period (resource_type, resource_id, granularity, period)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- +goose Down
DROP TABLE IF EXISTS subscription_usage_stats;
