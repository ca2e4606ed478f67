-- +goose Up
-- Proxy nodes. Rows are deleted outright; their protocol configuration rows
-- (the node_*_configs tables) are soft-deleted and keep their node_id.
-- The unique keys are named so that a duplicate-entry error tells name and
-- token_hash apart: only uk_nodes_name contains "name", only idx_token_hash
-- contains "token_hash". Public ids and token hashes compare byte for byte.

CREATE TABLE IF NOT EXISTS nodes (
    id BIGINT UNSIGNED AUTO_INCREMENT PRIMARY KEY,
    sid VARCHAR(50) COLLATE utf8mb4_bin NOT NULL,
    name VARCHAR(100) NOT NULL,
    server_address VARCHAR(255) NOT NULL,
    agent_port SMALLINT UNSIGNED NOT NULL,
    subscription_port SMALLINT UNSIGNED NULL DEFAULT NULL,
    protocol VARCHAR(20) NOT NULL DEFAULT 'shadowsocks',
    status VARCHAR(20) NOT NULL DEFAULT 'inactive',
    group_ids JSON NULL,
    user_id BIGINT UNSIGNED NULL COMMENT 'Owner user ID (NULL = admin created)',
    region VARCHAR(100) NULL,
    tags JSON NULL,
    sort_order BIGINT NOT NULL DEFAULT 0,
    mute_notification BOOLEAN NOT NULL DEFAULT FALSE,
    maintenance_reason VARCHAR(500) NULL,
    route_config JSON NULL,
    token_hash VARCHAR(255) COLLATE utf8mb4_bin NOT NULL,
    api_token VARCHAR(255) NULL,
    last_seen_at DATETIME(3) NULL,
    public_ipv4 VARCHAR(15) NULL,
    public_ipv6 VARCHAR(45) NULL,
    agent_version VARCHAR(50) NULL,
    platform VARCHAR(20) NULL,
    arch VARCHAR(20) NULL,
    traffic_used BIGINT UNSIGNED NOT NULL DEFAULT 0,
    version BIGINT NOT NULL DEFAULT 1,
    created_at DATETIME(3) NOT NULL,
    updated_at DATETIME(3) NOT NULL,
    UNIQUE KEY uk_nodes_sid (sid),
    UNIQUE KEY uk_nodes_name (name),
    UNIQUE KEY idx_token_hash (token_hash),
    INDEX idx_agent_address (server_address, agent_port),
    INDEX idx_protocol (protocol),
    INDEX idx_status (status),
    INDEX idx_nodes_user_id (user_id),
    INDEX idx_nodes_last_seen_at (last_seen_at)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- +goose Down
DROP TABLE IF EXISTS nodes;
