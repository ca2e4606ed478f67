-- +goose Up
-- VLESS transport and security of a node.

CREATE TABLE IF NOT EXISTS node_vless_configs (
    id BIGINT UNSIGNED AUTO_INCREMENT PRIMARY KEY,
    node_id BIGINT UNSIGNED NOT NULL,
    transport_type VARCHAR(10) NOT NULL DEFAULT 'tcp',
    flow VARCHAR(32) NULL,
    security VARCHAR(16) NOT NULL DEFAULT 'none',
    sni VARCHAR(255) NULL,
    fingerprint VARCHAR(64) NULL,
    allow_insecure BOOLEAN NOT NULL DEFAULT FALSE,
    host VARCHAR(255) NULL,
    path VARCHAR(255) NULL,
    service_name VARCHAR(255) NULL,
    public_key VARCHAR(255) NULL,
    short_id VARCHAR(32) NULL,
    spider_x VARCHAR(255) NULL,
    created_at DATETIME(3) NOT NULL,
    updated_at DATETIME(3) NOT NULL,
    deleted_at DATETIME(3) NULL,
    UNIQUE KEY uk_node_vless_configs_node_id (node_id),
    INDEX idx_node_vless_configs_deleted_at (deleted_at)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- +goose Down
DROP TABLE IF EXISTS node_vless_configs;
