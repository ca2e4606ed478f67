-- +goose Up
-- Support tickets. Deleted tickets keep their row (deleted_at) and their
-- comments. Tags and metadata are JSON written by the server; assignee_id 0
-- means nobody has taken the ticket.
CREATE TABLE IF NOT EXISTS tickets (
    id BIGINT UNSIGNED AUTO_INCREMENT PRIMARY KEY,
    number VARCHAR(32) NOT NULL,
    title VARCHAR(200) NOT NULL,
    description TEXT NOT NULL,
    category VARCHAR(20) NOT NULL,
    priority VARCHAR(20) NOT NULL,
    status VARCHAR(20) NOT NULL DEFAULT 'open',
    creator_id BIGINT UNSIGNED NOT NULL,
    assignee_id BIGINT UNSIGNED NOT NULL DEFAULT 0,
    tags LONGTEXT NULL,
    metadata LONGTEXT NULL,
    sla_due_time DATETIME(6) NULL,
    response_time DATETIME(6) NULL,
    resolved_time DATETIME(6) NULL,
    closed_at DATETIME(6) NULL,
    version INT NOT NULL DEFAULT 1,
    created_at DATETIME(6) NOT NULL,
    updated_at DATETIME(6) NOT NULL,
    deleted_at DATETIME(6) NULL,
    UNIQUE KEY uk_tickets_number (number),
    INDEX idx_tickets_creator_id (creator_id),
    INDEX idx_tickets_assignee_id (assignee_id),
    INDEX idx_tickets_status (status),
    INDEX idx_tickets_created_at (created_at)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- +goose Down
DROP TABLE IF EXISTS tickets;
