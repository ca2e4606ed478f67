-- +goose Up
-- Hysteria2 settings of a node. No password: credentials are derived.

CREATE TABLE IF NOT EXISTS node_hysteria2_configs (
    id BIGINT UNSIGNED AUTO_INCREMENT PRIMARY KEY,
    node_id BIGINT UNSIGNED NOT NULL,
    congestion_control VARCHAR(20) NOT NULL DEFAULT 'bbr',
    obfs VARCHAR(20) NULL,
    obfs_password VARCHAR(255) NULL,
    up_mbps INT UNSIGNED NULL,
    down_mbps INT UNSIGNED NULL,
    sni VARCHAR(255) NULL,
    allow_insecure BOOLEAN NOT NULL DEFAULT FALSE,
    fingerprint VARCHAR(100) NULL,
    created_at DATETIME(3) NOT NULL,
    updated_at DATETIME(3) NOT NULL,
    deleted_at DATETIME(3) NULL,
    UNIQUE KEY uk_node_hysteria2_configs_node_id (node_id),
    INDEX idx_node_hysteria2_configs_deleted_at (deleted_at)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- +goose Down
DROP TABLE IF EXISTS node_hysteria2_configs;
