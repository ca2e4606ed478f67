-- +goose Up
-- Forward agents: the relay hosts that run forwarding rules. Rows are
-- deleted outright. The plain agent token is never stored: token_hash is
-- what an agent is found by, and token_nonce is the per-agent part of the
-- signed token text (a new nonce revokes the old token). Public ids and
-- hashes compare byte for byte.

CREATE TABLE IF NOT EXISTS forward_agents (
    id BIGINT UNSIGNED AUTO_INCREMENT PRIMARY KEY,
    sid VARCHAR(20) COLLATE utf8mb4_bin NOT NULL,
    name VARCHAR(100) NOT NULL,
    token_hash VARCHAR(64) COLLATE utf8mb4_bin NOT NULL,
    token_nonce VARCHAR(64) COLLATE utf8mb4_bin NOT NULL DEFAULT '',
    public_address VARCHAR(255) NOT NULL DEFAULT '',
    tunnel_address VARCHAR(255) NOT NULL DEFAULT '',
    status VARCHAR(20) NOT NULL DEFAULT 'enabled',
    remark VARCHAR(500) NOT NULL DEFAULT '',
    group_id BIGINT UNSIGNED NULL,
    agent_version VARCHAR(50) NOT NULL DEFAULT '',
    platform VARCHAR(20) NOT NULL DEFAULT '',
    arch VARCHAR(20) NOT NULL DEFAULT '',
    allowed_port_range TEXT NULL,
    blocked_protocols JSON NULL,
    sort_order BIGINT NOT NULL DEFAULT 0,
    mute_notification BOOLEAN NOT NULL DEFAULT FALSE,
    last_seen_at DATETIME(6) NULL,
    created_at DATETIME(6) NOT NULL,
    updated_at DATETIME(6) NOT NULL,
    UNIQUE KEY idx_forward_agent_sid (sid),
    INDEX idx_forward_agent_name (name),
    INDEX idx_forward_agent_token_hash (token_hash),
    INDEX idx_forward_agent_status (status),
    INDEX idx_forward_agent_group_id (group_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- +goose Down
DROP TABLE IF EXISTS forward_agents;
