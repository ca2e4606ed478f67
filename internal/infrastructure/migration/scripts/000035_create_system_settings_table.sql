-- +goose Up
-- Operator-editable settings as typed text, one row per category and key.
-- Category and key compare exactly (binary collation): "Bot_Token" is not
-- "bot_token", so a key can never stand in for another one that is masked
-- or read by the Telegram bot.
CREATE TABLE IF NOT EXISTS system_settings (
    id BIGINT UNSIGNED AUTO_INCREMENT PRIMARY KEY,
    sid VARCHAR(50) NOT NULL,
    category VARCHAR(100) COLLATE utf8mb4_bin NOT NULL,
    setting_key VARCHAR(100) COLLATE utf8mb4_bin NOT NULL,
    value TEXT,
    value_type VARCHAR(20) NOT NULL DEFAULT 'string',
    description VARCHAR(500),
    updated_by BIGINT UNSIGNED,
    version INT DEFAULT 1,
    created_at DATETIME(6),
    updated_at DATETIME(6),
    UNIQUE KEY uk_system_settings_sid (sid),
    UNIQUE KEY idx_category_key (category, setting_key)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- +goose Down
DROP TABLE IF EXISTS system_settings;
