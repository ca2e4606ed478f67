-- +goose Up
-- The administrators' Telegram accounts: alerts and summaries go to them.
-- Independent of telegram_bindings: one account may hold one of each.
CREATE TABLE IF NOT EXISTS admin_telegram_bindings (
    id BIGINT UNSIGNED AUTO_INCREMENT PRIMARY KEY,
    sid VARCHAR(50) NOT NULL,
    user_id BIGINT UNSIGNED NOT NULL,
    telegram_user_id BIGINT NOT NULL,
    telegram_username VARCHAR(100) NULL,
    notify_node_offline TINYINT(1) NOT NULL DEFAULT 1,
    notify_agent_offline TINYINT(1) NOT NULL DEFAULT 1,
    notify_new_user TINYINT(1) NOT NULL DEFAULT 1,
    notify_payment_success TINYINT(1) NOT NULL DEFAULT 1,
    notify_daily_summary TINYINT(1) NOT NULL DEFAULT 1,
    notify_weekly_summary TINYINT(1) NOT NULL DEFAULT 1,
    offline_threshold_minutes INT NOT NULL DEFAULT 5,
    last_node_offline_notify_at DATETIME(6) NULL,
    last_agent_offline_notify_at DATETIME(6) NULL,
    last_daily_summary_at DATETIME(6) NULL,
    last_weekly_summary_at DATETIME(6) NULL,
    created_at DATETIME(6) NOT NULL,
    updated_at DATETIME(6) NOT NULL,
    UNIQUE KEY uk_admin_telegram_bindings_sid (sid),
    UNIQUE KEY uk_admin_telegram_bindings_user_id (user_id),
    UNIQUE KEY uk_admin_telegram_bindings_telegram_user_id (telegram_user_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- +goose Down
DROP TABLE IF EXISTS admin_telegram_bindings;
