-- +goose Up
-- VMess transport and security of a node.

CREATE TABLE IF NOT EXISTS node_vmess_configs (
    id BIGINT UNSIGNED AUTO_INCREMENT PRIMARY KEY,
    node_id BIGINT UNSIGNED NOT NULL,
    alter_id BIGINT NOT NULL DEFAULT 0,
    security VARCHAR(32) NOT NULL DEFAULT 'auto',
    transport_type VARCHAR(10) NOT NULL DEFAULT 'tcp',
    host VARCHAR(255) NULL,
    path VARCHAR(255) NULL,
    service_name VARCHAR(255) NULL,
    tls BOOLEAN NOT NULL DEFAULT FALSE,
    sni VARCHAR(255) NULL,
    allow_insecure BOOLEAN NOT NULL DEFAULT FALSE,
    created_at DATETIME(3) NOT NULL,
    updated_at DATETIME(3) NOT NULL,
    deleted_at DATETIME(3) NULL,
    UNIQUE KEY uk_node_vmess_configs_node_id (node_id),
    INDEX idx_node_vmess_configs_deleted_at (deleted_at)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- +goose Down
DROP TABLE IF EXISTS node_vmess_configs;
