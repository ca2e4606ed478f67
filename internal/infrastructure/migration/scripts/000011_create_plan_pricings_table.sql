-- +goose Up
-- One price of a plan per row; a plan may hold several rows for one cycle.
CREATE TABLE IF NOT EXISTS plan_pricings (
    id BIGINT UNSIGNED AUTO_INCREMENT PRIMARY KEY,
    sid VARCHAR(50) NOT NULL COMMENT 'Stripe-style ID: price_xxx',
    plan_id BIGINT UNSIGNED NOT NULL COMMENT 'Reference to plans table',
    billing_cycle VARCHAR(20) NOT NULL COMMENT 'Billing cycle: weekly, monthly, quarterly, semi_annual, yearly, lifetime',
    price BIGINT UNSIGNED NOT NULL COMMENT 'Price in smallest currency unit (cents)',
    currency VARCHAR(3) NOT NULL COMMENT 'Currency code: CNY, USD, EUR, GBP, JPY',
    is_active BOOLEAN NOT NULL DEFAULT TRUE COMMENT 'Whether this pricing option is active',
    created_at DATETIME(6) NOT NULL DEFAULT CURRENT_TIMESTAMP(6),
    updated_at DATETIME(6) NOT NULL DEFAULT CURRENT_TIMESTAMP(6),
    deleted_at DATETIME(6) NULL DEFAULT NULL,
    UNIQUE KEY uk_plan_pricings_sid (sid),
    INDEX idx_plan_id (plan_id),
    INDEX idx_billing_cycle (billing_cycle),
    INDEX idx_is_active (is_active),
    INDEX idx_deleted_at (deleted_at)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- +goose Down
DROP TABLE IF EXISTS plan_pricings;
