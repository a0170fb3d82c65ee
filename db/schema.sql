-- Schema of the notification service. The tables read with "SELECT *" (source, template)
-- must keep exactly these columns: an extra column breaks every read of them.
SET NAMES utf8mb4;

CREATE TABLE IF NOT EXISTS source (
  id            BIGINT       NOT NULL AUTO_INCREMENT PRIMARY KEY,
  name          VARCHAR(255) NOT NULL,
  api_key       VARCHAR(128) NOT NULL,
  parse_mode    VARCHAR(32)  NOT NULL,
  parse_pattern TEXT         NOT NULL,
  status        BIGINT       NOT NULL DEFAULT 1,
  created_at    DATETIME(6)  NOT NULL DEFAULT CURRENT_TIMESTAMP(6),
  updated_at    DATETIME(6)  NOT NULL DEFAULT CURRENT_TIMESTAMP(6) ON UPDATE CURRENT_TIMESTAMP(6),
  UNIQUE KEY uk_source_name (name),
  UNIQUE KEY uk_source_api_key (api_key)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin;

CREATE TABLE IF NOT EXISTS template (
  id         BIGINT       NOT NULL AUTO_INCREMENT PRIMARY KEY,
  name       VARCHAR(255) NOT NULL,
  content    MEDIUMTEXT   NOT NULL,
  created_at DATETIME(6)  NOT NULL DEFAULT CURRENT_TIMESTAMP(6),
  updated_at DATETIME(6)  NOT NULL DEFAULT CURRENT_TIMESTAMP(6) ON UPDATE CURRENT_TIMESTAMP(6),
  UNIQUE KEY uk_template_name (name)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin;

CREATE TABLE IF NOT EXISTS channel (
  id         BIGINT       NOT NULL AUTO_INCREMENT PRIMARY KEY,
  name       VARCHAR(255) NOT NULL,
  type       VARCHAR(32)  NOT NULL,
  config     MEDIUMTEXT   NULL,
  status     BIGINT       NOT NULL DEFAULT 1,
  created_at DATETIME(6)  NOT NULL DEFAULT CURRENT_TIMESTAMP(6),
  updated_at DATETIME(6)  NOT NULL DEFAULT CURRENT_TIMESTAMP(6) ON UPDATE CURRENT_TIMESTAMP(6),
  UNIQUE KEY uk_channel_name (name)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin;

CREATE TABLE IF NOT EXISTS rule (
  id          BIGINT       NOT NULL AUTO_INCREMENT PRIMARY KEY,
  source_id   BIGINT       NOT NULL,
  event       VARCHAR(255) NOT NULL,
  template_id BIGINT       NOT NULL,
  conditions  MEDIUMTEXT   NULL,
  enabled     BIGINT       NOT NULL DEFAULT 1,
  created_at  DATETIME(6)  NOT NULL DEFAULT CURRENT_TIMESTAMP(6),
  updated_at  DATETIME(6)  NOT NULL DEFAULT CURRENT_TIMESTAMP(6) ON UPDATE CURRENT_TIMESTAMP(6),
  UNIQUE KEY uk_rule_source_event (source_id, event),
  KEY idx_rule_template (template_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin;

CREATE TABLE IF NOT EXISTS rule_channel (
  id         BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  rule_id    BIGINT NOT NULL,
  channel_id BIGINT NOT NULL,
  enabled    BIGINT NOT NULL DEFAULT 1,
  UNIQUE KEY uk_rule_channel (rule_id, channel_id),
  KEY idx_rule_channel_channel (channel_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin;

CREATE TABLE IF NOT EXISTS message_log (
  id          BIGINT       NOT NULL AUTO_INCREMENT PRIMARY KEY,
  rule_id     BIGINT       NOT NULL,
  channel_id  BIGINT       NOT NULL,
  source      VARCHAR(255) NOT NULL,
  event       VARCHAR(255) NOT NULL,
  payload     LONGTEXT     NOT NULL,
  content     LONGTEXT     NOT NULL,
  status      VARCHAR(32)  NOT NULL,
  retry_count BIGINT       NOT NULL DEFAULT 0,
  response    TEXT         NULL,
  error_msg   TEXT         NULL,
  created_at  DATETIME(6)  NOT NULL DEFAULT CURRENT_TIMESTAMP(6),
  -- A delivery whose outcome is recorded holds its "pending" row until lease_until; a row
  -- left pending past it is taken (claim) and delivered by whichever instance claims it.
  -- claim holds the text of the claim that took the row; on a server without
  -- INSERT ... RETURNING also that of the write that made it, by which its id is read back.
  lease_until DATETIME(3)  NULL,
  claim       VARCHAR(64)  NULL,
  -- The row this one delivers again (an operator's resend); NULL for a notification's own row.
  resent_from BIGINT       NULL,
  KEY idx_message_log_source (source, id),
  KEY idx_message_log_event (event, id),
  KEY idx_message_log_status (status, id),
  KEY idx_message_log_lease (status, lease_until),
  KEY idx_message_log_claim (claim),
  KEY idx_message_log_created (created_at),
  KEY idx_message_log_source_event (source, event, id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin;

-- Administrator keys besides server.admin_key: only the SHA-256 hex digest of a key is kept.
CREATE TABLE IF NOT EXISTS admin_key (
  id         BIGINT       NOT NULL AUTO_INCREMENT PRIMARY KEY,
  name       VARCHAR(255) NOT NULL,
  role       VARCHAR(16)  NOT NULL,
  key_digest VARCHAR(128) NOT NULL,
  created_at DATETIME(6)  NOT NULL DEFAULT CURRENT_TIMESTAMP(6),
  UNIQUE KEY uk_admin_key_name (name),
  UNIQUE KEY uk_admin_key_digest (key_digest)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin;

-- The audit trail: one row per administration change, secrets masked in before and after.
CREATE TABLE IF NOT EXISTS audit_log (
  id          BIGINT       NOT NULL AUTO_INCREMENT PRIMARY KEY,
  created_at  DATETIME(6)  NOT NULL DEFAULT CURRENT_TIMESTAMP(6),
  key_name    VARCHAR(255) NOT NULL,
  action      VARCHAR(32)  NOT NULL,
  object_type VARCHAR(32)  NOT NULL,
  object_id   BIGINT       NOT NULL,
  before_json MEDIUMTEXT   NULL,
  after_json  MEDIUMTEXT   NULL,
  KEY idx_audit_log_object (object_type, object_id, id),
  KEY idx_audit_log_key (key_name, id),
  KEY idx_audit_log_created (created_at)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin;

-- Databases created before deliveries were leased get the columns in place.
ALTER TABLE message_log ADD COLUMN IF NOT EXISTS lease_until DATETIME(3) NULL;
ALTER TABLE message_log ADD COLUMN IF NOT EXISTS claim VARCHAR(64) NULL;
ALTER TABLE message_log ADD COLUMN IF NOT EXISTS resent_from BIGINT NULL;
CREATE INDEX IF NOT EXISTS idx_message_log_lease ON message_log (status, lease_until);
CREATE INDEX IF NOT EXISTS idx_message_log_claim ON message_log (claim);
-- The purge of old rows (message_log.retention) finds them by their time.
CREATE INDEX IF NOT EXISTS idx_message_log_created ON message_log (created_at);
-- Pages filtered by source and event walk one index in id order.
CREATE INDEX IF NOT EXISTS idx_message_log_source_event ON message_log (source, event, id);

-- The Idempotency-Key of accepted notifications (its SHA-256) and their answer (the routed
-- channels' labels, one a line), for a day: a repeat within it is answered alike and delivered no
-- more. answer is NULL while the first notification is under way.
CREATE TABLE IF NOT EXISTS idempotency_key (
  id         BIGINT      NOT NULL AUTO_INCREMENT PRIMARY KEY,
  source_id  BIGINT      NOT NULL,
  key_digest CHAR(64)    NOT NULL,
  answer     MEDIUMTEXT  NULL,
  created_at DATETIME(3) NOT NULL DEFAULT CURRENT_TIMESTAMP(3),
  UNIQUE KEY uk_idempotency_key (source_id, key_digest),
  KEY idx_idempotency_key_created (created_at)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin;

-- Silences mute matching notifications for a while. Their bounds are microseconds since the
-- Unix epoch, compared with each instance's clock whatever the zones of servers and sessions.
-- An expired silence is kept as history.
CREATE TABLE IF NOT EXISTS silence (
  id           BIGINT       NOT NULL AUTO_INCREMENT PRIMARY KEY,
  source_name  VARCHAR(255) NOT NULL,
  event        VARCHAR(255) NOT NULL,
  conditions   MEDIUMTEXT   NULL,
  starts_at_us BIGINT       NOT NULL,
  ends_at_us   BIGINT       NOT NULL,
  comment      TEXT         NOT NULL,
  created_at   DATETIME(6)  NOT NULL DEFAULT CURRENT_TIMESTAMP(6),
  KEY idx_silence_ends (ends_at_us)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin;
