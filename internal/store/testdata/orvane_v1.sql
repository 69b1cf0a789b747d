-- A job store as the first schema version left it, with a few rows.
CREATE TABLE jobs (id TEXT PRIMARY KEY, kind TEXT NOT NULL DEFAULT 'collect', state TEXT NOT NULL,
  source TEXT NOT NULL DEFAULT '', batch_id TEXT NOT NULL DEFAULT '', url TEXT NOT NULL DEFAULT '',
  text TEXT NOT NULL DEFAULT '', options_json TEXT NOT NULL DEFAULT '{}', connector_id TEXT NOT NULL DEFAULT '',
  chat_id TEXT NOT NULL DEFAULT '', user_id TEXT NOT NULL DEFAULT '', message_id TEXT NOT NULL DEFAULT '',
  reply_ref TEXT NOT NULL DEFAULT '', title TEXT NOT NULL DEFAULT '', steps_json TEXT NOT NULL DEFAULT '[]',
  result_json TEXT NOT NULL DEFAULT '', decision_json TEXT NOT NULL DEFAULT '', error TEXT NOT NULL DEFAULT '',
  tokens_in INTEGER NOT NULL DEFAULT 0, tokens_out INTEGER NOT NULL DEFAULT 0, notified INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL, started_at INTEGER NOT NULL DEFAULT 0, finished_at INTEGER NOT NULL DEFAULT 0);
CREATE INDEX idx_jobs_state ON jobs(state, created_at);
CREATE INDEX idx_jobs_batch ON jobs(batch_id);
CREATE INDEX idx_jobs_created ON jobs(created_at DESC);
CREATE TABLE usage_events (id INTEGER PRIMARY KEY AUTOINCREMENT, ts INTEGER NOT NULL, role TEXT NOT NULL DEFAULT '',
  provider TEXT NOT NULL DEFAULT '', model TEXT NOT NULL DEFAULT '', prompt_tokens INTEGER NOT NULL DEFAULT 0,
  completion_tokens INTEGER NOT NULL DEFAULT 0, cached_tokens INTEGER NOT NULL DEFAULT 0,
  job_id TEXT NOT NULL DEFAULT '', conv_id TEXT NOT NULL DEFAULT '', ms INTEGER NOT NULL DEFAULT 0,
  ok INTEGER NOT NULL DEFAULT 1, error TEXT NOT NULL DEFAULT '');
CREATE INDEX idx_usage_ts ON usage_events(ts);
CREATE TABLE conversations (id TEXT PRIMARY KEY, title TEXT NOT NULL DEFAULT '', origin TEXT NOT NULL DEFAULT 'app',
  connector_id TEXT NOT NULL DEFAULT '', chat_id TEXT NOT NULL DEFAULT '', created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL);
CREATE INDEX idx_conv_chat ON conversations(connector_id, chat_id);
CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, conv_id TEXT NOT NULL, role TEXT NOT NULL,
  content TEXT NOT NULL DEFAULT '', tool_calls_json TEXT NOT NULL DEFAULT '', tool_call_id TEXT NOT NULL DEFAULT '',
  name TEXT NOT NULL DEFAULT '', tokens INTEGER NOT NULL DEFAULT 0, created_at INTEGER NOT NULL);
CREATE INDEX idx_messages_conv ON messages(conv_id, id);
CREATE TABLE chat_state (connector_id TEXT NOT NULL, chat_id TEXT NOT NULL, last_text_hash TEXT NOT NULL DEFAULT '',
  last_text_at INTEGER NOT NULL DEFAULT 0, last_reply_kind TEXT NOT NULL DEFAULT '',
  last_job_id TEXT NOT NULL DEFAULT '', repeat_count INTEGER NOT NULL DEFAULT 0,
  pending_job_id TEXT NOT NULL DEFAULT '', awaiting_input_job_id TEXT NOT NULL DEFAULT '',
  updated_at INTEGER NOT NULL DEFAULT 0, PRIMARY KEY (connector_id, chat_id));
CREATE TABLE seen_messages (connector_id TEXT NOT NULL, msg_id TEXT NOT NULL, ts INTEGER NOT NULL,
  PRIMARY KEY (connector_id, msg_id));
CREATE INDEX idx_seen_ts ON seen_messages(ts);
CREATE TABLE connector_state (connector_id TEXT NOT NULL, key TEXT NOT NULL, value TEXT NOT NULL DEFAULT '',
  PRIMARY KEY (connector_id, key));
CREATE TABLE connector_log (id INTEGER PRIMARY KEY AUTOINCREMENT, connector_id TEXT NOT NULL, ts INTEGER NOT NULL,
  direction TEXT NOT NULL, chat_id TEXT NOT NULL DEFAULT '', summary TEXT NOT NULL DEFAULT '');
CREATE INDEX idx_connlog ON connector_log(connector_id, id);
CREATE TABLE kv (key TEXT PRIMARY KEY, value TEXT NOT NULL DEFAULT '');

INSERT INTO jobs (id, state, url, title, steps_json, result_json, connector_id, created_at, finished_at)
  VALUES ('01OLDJOB', 'done', 'https://example.com/a', '旧文章', '[{"name":"fetch","state":"ok","ms":12}]',
          '{"article_id":"a1","seq":3,"tags":null}', 'tg1', 1700000000, 1700000100);
INSERT INTO usage_events (ts, role, provider, model, prompt_tokens) VALUES (1700000050, 'summary', 'p', 'm', 42);
INSERT INTO conversations (id, title, created_at, updated_at) VALUES ('c1', 'old talk', 1700000000, 1700000000);
INSERT INTO messages (conv_id, role, content, created_at) VALUES ('c1', 'user', 'hi', 1700000000);
PRAGMA user_version = 1;
