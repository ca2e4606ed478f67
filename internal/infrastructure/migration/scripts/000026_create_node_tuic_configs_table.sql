-- +goose Up
-- TUIC settings of a node. No UUID or password: credentials are derived.

CREATE TABLE IF NOT EXISTS node_tuic_configs (
    id BIGINT UNSIGNED AUTO_INCREMENT PRIMARY KEY,
    node_id BIGINT UNSIGNED NOT NULL,
    congestion_control VARCHAR(20) NOT NULL DEFAULT 'bbr',
    udp_relay_mode VARCHAR(10) NOT NULL DEFAULT 'native',
    alpn VARCHAR(50) NULL,
    sni VARCHAR(255) NULL,
    allow_insecure BOOLEAN NOT NULL DEFAULT FALSE,
    disable_sni BOOLEAN NOT NULL DEFAULT FALSE,
    created_at DATETIME(3) NOT NULL,
    updated_at DATETIME(3) NOT NULL,
    deleted_at DATETIME(3) NULL,
    UNIQUE KEY uk_node_tuic_configs_node_id (node_id),
    INDEX idx_node_tuic_configs_deleted_at (deleted_at)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- +goose Down
DROP TABLE IF EXISTS node_tuic_configs;
