-- +goose Up
-- Resource groups: the nodes, forward agents and forward rules a plan's
-- subscribers reach. Membership is kept on the members. A deleted group keeps
-- its row with deleted_at set and status 'inactive', so readers that select
-- active groups by status alone never see it; its sid stays taken, its name
-- is free again. Names are compared by the table's collation; status words
-- exactly, as the domain compares them.
CREATE TABLE IF NOT EXISTS resource_groups (
    id BIGINT UNSIGNED AUTO_INCREMENT PRIMARY KEY,
    sid VARCHAR(32) COLLATE utf8mb4_bin NOT NULL,
    name VARCHAR(100) NOT NULL,
    plan_id BIGINT UNSIGNED NOT NULL,
    description VARCHAR(500) NOT NULL DEFAULT '',
    status VARCHAR(20) COLLATE utf8mb4_bin NOT NULL DEFAULT 'active',
    created_at DATETIME(6) NOT NULL,
    updated_at DATETIME(6) NOT NULL,
    deleted_at DATETIME(6) NULL DEFAULT NULL,
    version BIGINT NOT NULL DEFAULT 1,
    UNIQUE KEY idx_resource_group_sid (sid),
    INDEX idx_resource_group_name (name),
    INDEX idx_resource_group_plan_id (plan_id),
    INDEX idx_resource_group_status (status),
    INDEX idx_resource_groups_deleted_at (deleted_at)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- +goose Down
DROP TABLE IF EXISTS resource_groups;
