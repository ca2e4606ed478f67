-- +goose Up
-- Payment orders for subscriptions. Amounts are in the smallest unit of the
-- currency. Rows are never deleted.
CREATE TABLE IF NOT EXISTS payments (
    id BIGINT UNSIGNED AUTO_INCREMENT PRIMARY KEY,
    order_no VARCHAR(64) NOT NULL,
    subscription_id BIGINT UNSIGNED NOT NULL,
    user_id BIGINT UNSIGNED NOT NULL,
    amount BIGINT NOT NULL,
    currency VARCHAR(10) NOT NULL,
    payment_method VARCHAR(20) NOT NULL,
    payment_status VARCHAR(20) NOT NULL,
    gateway_order_no VARCHAR(128) NULL,
    transaction_id VARCHAR(128) NULL,
    payment_url TEXT NULL,
    qr_code TEXT NULL,
    paid_at DATETIME(6) NULL,
    expired_at DATETIME(6) NOT NULL,
    metadata JSON NULL,
    version BIGINT NOT NULL DEFAULT 0,
    created_at DATETIME(6) NULL,
    updated_at DATETIME(6) NULL,
    -- The subscription while the order is pending, else NULL: the unique
    -- index below lets one pending order per subscription exist, whatever
    -- requests race to create one.
    pending_subscription_id BIGINT UNSIGNED GENERATED ALWAYS AS
        (CASE WHEN payment_status = 'pending' THEN subscription_id END) STORED,
    UNIQUE KEY uk_payments_order_no (order_no),
    UNIQUE KEY uk_payments_pending_subscription (pending_subscription_id),
    INDEX idx_payments_subscription (subscription_id),
    INDEX idx_payments_user (user_id),
    INDEX idx_payments_status (payment_status),
    INDEX idx_payments_gateway_order_no (gateway_order_no)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- +goose Down
DROP TABLE IF EXISTS payments;
