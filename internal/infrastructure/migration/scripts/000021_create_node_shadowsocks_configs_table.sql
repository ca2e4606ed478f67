-- +goose Up
-- Shadowsocks cipher and plugin of a node; one live row per node.

CREATE TABLE IF NOT EXISTS node_shadowsocks_configs (
    id BIGINT UNSIGNED AUTO_INCREMENT PRIMARY KEY,
    node_id BIGINT UNSIGNED NOT NULL,
    encryption_method VARCHAR(50) NOT NULL,
    plugin VARCHAR(100) NULL,
    plugin_opts JSON NULL,
    created_at DATETIME(3) NOT NULL,
    updated_at DATETIME(3) NOT NULL,
    deleted_at DATETIME(3) NULL,
    UNIQUE KEY uk_node_shadowsocks_configs_node_id (node_id),
    INDEX idx_node_shadowsocks_configs_deleted_at (deleted_at)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- +goose Down
DROP TABLE IF EXISTS node_shadowsocks_configs;
