-- +goose Up
-- Identities at outside sign-in providers linked to users. The provider's user
-- id is compared exactly (binary collation): two identities that differ only
-- in letter case are two identities.
CREATE TABLE IF NOT EXISTS oauth_accounts (
    id BIGINT UNSIGNED AUTO_INCREMENT PRIMARY KEY,
    user_id BIGINT UNSIGNED NOT NULL,
    provider VARCHAR(50) NOT NULL,
    provider_user_id VARCHAR(255) COLLATE utf8mb4_bin NOT NULL,
    provider_email VARCHAR(255) NOT NULL DEFAULT '',
    provider_username TEXT NOT NULL,
    provider_avatar_url TEXT NOT NULL,
    raw_user_info TEXT NULL,
    last_login_at DATETIME(6) NULL,
    login_count BIGINT UNSIGNED NOT NULL DEFAULT 0,
    created_at DATETIME(6) NOT NULL,
    updated_at DATETIME(6) NOT NULL,
    UNIQUE INDEX uk_oauth_accounts_provider_user (provider, provider_user_id),
    INDEX idx_oauth_accounts_user_id (user_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- +goose Down
DROP TABLE IF EXISTS oauth_accounts;
