-- +goose Up
-- Announcements written by administrators in Markdown. Rows are never
-- removed: deleting sets deleted_at, and every read skips such rows.
CREATE TABLE IF NOT EXISTS announcements (
    id BIGINT UNSIGNED NOT NULL AUTO_INCREMENT PRIMARY KEY,
    title VARCHAR(255) NOT NULL,
    content LONGTEXT NOT NULL,
    type VARCHAR(50) NOT NULL DEFAULT 'system',
    status VARCHAR(50) NOT NULL DEFAULT 'draft',
    creator_id BIGINT UNSIGNED NOT NULL,
    priority BIGINT NOT NULL DEFAULT 3,
    scheduled_at DATETIME(6) NULL,
    expires_at DATETIME(6) NULL,
    view_count BIGINT NOT NULL DEFAULT 0,
    created_at DATETIME(6) NOT NULL,
    updated_at DATETIME(6) NOT NULL,
    deleted_at DATETIME(6) NULL,
    INDEX idx_announcements_status (status, created_at),
    INDEX idx_announcements_creator_id (creator_id),
    INDEX idx_announcements_deleted_at (deleted_at)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- +goose Down
DROP TABLE IF EXISTS announcements;
