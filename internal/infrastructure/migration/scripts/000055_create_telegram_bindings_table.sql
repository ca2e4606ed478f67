-- +goose Up
-- One Telegram account per user and one user per Telegram account; the bot
-- writes to the user's private chat, whose id is the Telegram user id.
-- Unbinding deletes the row.
CREATE TABLE IF NOT EXISTS telegram_bindings (
    id BIGINT UNSIGNED AUTO_INCREMENT PRIMARY KEY,
    sid VARCHAR(50) NOT NULL,
    user_id BIGINT UNSIGNED NOT NULL,
    telegram_user_id BIGINT NOT NULL,
    telegram_username VARCHAR(100) NULL,
    notify_expiring TINYINT(1) NOT NULL DEFAULT 1,
    notify_traffic TINYINT(1) NOT NULL DEFAULT 1,
    expiring_days INT NOT NULL DEFAULT 3,
    traffic_threshold INT NOT NULL DEFAULT 80,
    last_expiring_notify_at DATETIME(6) NULL,
    last_traffic_notify_at DATETIME(6) NULL,
    created_at DATETIME(6) NOT NULL,
    updated_at DATETIME(6) NOT NULL,
    UNIQUE KEY uk_telegram_bindings_sid (sid),
    UNIQUE KEY uk_telegram_bindings_user_id (user_id),
    UNIQUE KEY uk_telegram_bindings_telegram_user_id (telegram_user_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- +goose Down
DROP TABLE IF EXISTS telegram_bindings;
