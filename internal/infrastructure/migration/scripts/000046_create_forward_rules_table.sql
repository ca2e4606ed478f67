-- +goose Up
-- Forwarding rules. Rows are soft-deleted (deleted_at) and never removed.
--
-- live_marker is 1 on live rows and NULL on deleted ones, so the unique key
-- on (agent_id, listen_port, live_marker) keeps two live rules off one port
-- of an agent while the port of a deleted rule can be taken again. Its name
-- contains "listen_port", which is how a duplicate entry is told apart from
-- a public id collision.
--
-- traffic_multiplier holds every multiplier a rule accepts (0 to 1000000)
-- to four decimal places.

CREATE TABLE IF NOT EXISTS forward_rules (
    id BIGINT UNSIGNED AUTO_INCREMENT PRIMARY KEY,
    sid VARCHAR(20) COLLATE utf8mb4_bin NOT NULL,
    agent_id BIGINT UNSIGNED NOT NULL,
    user_id BIGINT UNSIGNED NULL,
    subscription_id BIGINT UNSIGNED NULL,
    rule_type VARCHAR(20) NOT NULL DEFAULT 'direct',
    exit_agent_id BIGINT UNSIGNED NULL,
    chain_agent_ids JSON NULL DEFAULT NULL,
    chain_port_config JSON NULL DEFAULT NULL,
    tunnel_hops BIGINT NULL,
    tunnel_type VARCHAR(10) NOT NULL DEFAULT 'ws',
    name VARCHAR(100) NOT NULL,
    listen_port SMALLINT UNSIGNED NOT NULL,
    target_address VARCHAR(255) NOT NULL DEFAULT '',
    target_port SMALLINT UNSIGNED NOT NULL DEFAULT 0,
    target_node_id BIGINT UNSIGNED NULL,
    bind_ip VARCHAR(45) NOT NULL DEFAULT '',
    ip_version VARCHAR(10) NOT NULL DEFAULT 'auto',
    protocol VARCHAR(10) NOT NULL DEFAULT 'tcp',
    status VARCHAR(20) NOT NULL DEFAULT 'disabled',
    remark VARCHAR(500) NOT NULL DEFAULT '',
    upload_bytes BIGINT NOT NULL DEFAULT 0,
    download_bytes BIGINT NOT NULL DEFAULT 0,
    traffic_multiplier DECIMAL(11,4) NULL,
    sort_order BIGINT NOT NULL DEFAULT 0,
    group_ids JSON NULL,
    created_at DATETIME(6) NOT NULL,
    updated_at DATETIME(6) NOT NULL,
    deleted_at DATETIME(6) NULL,
    live_marker TINYINT GENERATED ALWAYS AS (IF(deleted_at IS NULL, 1, NULL)) STORED,
    UNIQUE KEY idx_forward_rule_sid (sid),
    UNIQUE KEY idx_listen_port_agent (agent_id, listen_port, live_marker),
    INDEX idx_forward_agent_id (agent_id),
    INDEX idx_forward_rules_user_id (user_id),
    INDEX idx_forward_rules_subscription_id (subscription_id),
    INDEX idx_forward_exit_agent_id (exit_agent_id),
    INDEX idx_forward_name (name),
    INDEX idx_forward_target_node_id (target_node_id),
    INDEX idx_forward_protocol (protocol),
    INDEX idx_forward_status (status),
    INDEX idx_forward_rules_deleted_at (deleted_at)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- +goose Down
DROP TABLE IF EXISTS forward_rules;
