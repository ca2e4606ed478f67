-- +goose Up
-- Notification templates, one live template per type. live_template_type
-- holds the type while the row is live and NULL once it is deleted, so the
-- unique index admits a new template for the type of a deleted one.
-- variables is a JSON array of names, or NULL for none.
CREATE TABLE IF NOT EXISTS notification_templates (
    id BIGINT UNSIGNED NOT NULL AUTO_INCREMENT PRIMARY KEY,
    template_type VARCHAR(50) NOT NULL,
    name VARCHAR(100) NOT NULL,
    title VARCHAR(255) NOT NULL,
    content LONGTEXT NOT NULL,
    variables JSON NULL,
    enabled BOOLEAN NOT NULL DEFAULT TRUE,
    created_at DATETIME(6) NOT NULL,
    updated_at DATETIME(6) NOT NULL,
    deleted_at DATETIME(6) NULL,
    live_template_type VARCHAR(50) AS (IF(deleted_at IS NULL, template_type, NULL)) STORED,
    UNIQUE INDEX uk_notification_templates_live_type (live_template_type),
    INDEX idx_notification_templates_type (template_type),
    INDEX idx_notification_templates_deleted_at (deleted_at)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- +goose Down
DROP TABLE IF EXISTS notification_templates;
