-- +goose Up
-- Plans: what is sold. The slug holds every slug a plan accepts (100
-- bytes), so a valid slug never fails at insert. Soft-deleted rows keep their
-- sid and slug taken.
CREATE TABLE IF NOT EXISTS plans (
    id BIGINT UNSIGNED AUTO_INCREMENT PRIMARY KEY,
    sid VARCHAR(50) NOT NULL COMMENT 'Stripe-style ID: plan_xxx',
    name VARCHAR(100) NOT NULL,
    slug VARCHAR(100) NOT NULL,
    plan_type VARCHAR(20) NOT NULL DEFAULT 'node',
    description VARCHAR(500) NULL,
    status VARCHAR(20) NOT NULL DEFAULT 'active',
    limits JSON NULL,
    api_rate_limit BIGINT UNSIGNED NULL DEFAULT 60,
    max_users BIGINT UNSIGNED NULL DEFAULT 1,
    max_projects BIGINT UNSIGNED NULL DEFAULT 1,
    node_limit BIGINT NULL DEFAULT NULL COMMENT 'Maximum number of user nodes (null or 0 = unlimited)',
    is_public BOOLEAN NULL DEFAULT TRUE,
    sort_order BIGINT NULL DEFAULT 0,
    metadata JSON NULL,
    version BIGINT NOT NULL DEFAULT 1,
    created_at DATETIME(6) NULL,
    updated_at DATETIME(6) NULL,
    deleted_at DATETIME(6) NULL DEFAULT NULL,
    UNIQUE KEY uk_plans_sid (sid),
    UNIQUE KEY uk_plans_slug (slug),
    INDEX idx_plans_catalogue (status, is_public, sort_order),
    INDEX idx_plans_deleted_at (deleted_at)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- +goose Down
DROP TABLE IF EXISTS plans;
