-- +goose Up
-- Subscriptions. A lifetime subscription ends on 2200-01-01, which DATETIME
-- holds on MySQL and MariaDB alike (TIMESTAMP would not). Soft-deleted rows
-- keep their sid, uuid and link token taken. The link token is a secret of
-- mixed case: it is compared byte for byte.
CREATE TABLE IF NOT EXISTS subscriptions (
    id BIGINT UNSIGNED AUTO_INCREMENT PRIMARY KEY,
    sid VARCHAR(50) NOT NULL COMMENT 'Stripe-style ID: sub_xxx',
    uuid VARCHAR(36) NOT NULL COMMENT 'unique identifier for internal use',
    link_token VARCHAR(64) COLLATE utf8mb4_bin NOT NULL COMMENT 'secure token for subscription link authentication (256 bits)',
    user_id BIGINT UNSIGNED NOT NULL,
    subject_type VARCHAR(20) NOT NULL DEFAULT 'user',
    subject_id BIGINT UNSIGNED NOT NULL,
    plan_id BIGINT UNSIGNED NOT NULL,
    status VARCHAR(20) NOT NULL,
    start_date DATETIME(6) NOT NULL,
    end_date DATETIME(6) NOT NULL,
    auto_renew BOOLEAN NULL DEFAULT FALSE,
    current_period_start DATETIME(6) NOT NULL,
    current_period_end DATETIME(6) NOT NULL,
    cancelled_at DATETIME(6) NULL,
    cancel_reason VARCHAR(500) NULL,
    metadata JSON NULL,
    version BIGINT NOT NULL DEFAULT 1,
    created_at DATETIME(6) NULL,
    updated_at DATETIME(6) NULL,
    deleted_at DATETIME(6) NULL DEFAULT NULL,
    UNIQUE KEY uk_subscriptions_sid (sid),
    UNIQUE KEY uk_subscriptions_uuid (uuid),
    UNIQUE KEY uk_subscriptions_link_token (link_token),
    INDEX idx_user_subscription (user_id),
    INDEX idx_subject (subject_type, subject_id),
    INDEX idx_plan_subscription (plan_id),
    INDEX idx_status (status),
    INDEX idx_end_date (end_date),
    INDEX idx_subscriptions_deleted_at (deleted_at)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- +goose Down
DROP TABLE IF EXISTS subscriptions;
