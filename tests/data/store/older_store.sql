-- A store written before upstream deletion and redaction versions existed:
-- its redacted texts missed secrets the current rules catch, its full-text
-- index holds stale rows, and the marker fts_redacted_v5 is absent.
PRAGMA journal_mode = WAL;
CREATE TABLE app_sources (id TEXT PRIMARY KEY, kind TEXT NOT NULL, capability TEXT NOT NULL,
  enabled INTEGER NOT NULL DEFAULT 0, mcp_supported INTEGER NOT NULL DEFAULT 0,
  mcp_configured INTEGER NOT NULL DEFAULT 0, install_detected INTEGER NOT NULL DEFAULT 0,
  last_scan_at INTEGER, last_error_code TEXT, updated_at INTEGER NOT NULL);
INSERT INTO app_sources VALUES ('codex','local','read_write',1,1,0,0,NULL,NULL,0);
INSERT INTO app_sources VALUES ('chatgpt','cloud','read_write',1,0,0,0,NULL,NULL,0);
CREATE TABLE conversations (id TEXT PRIMARY KEY, source_id TEXT NOT NULL REFERENCES app_sources(id),
  external_id TEXT NOT NULL, source_path TEXT, source_mtime_ms INTEGER, source_size_bytes INTEGER,
  title TEXT NOT NULL, display_title TEXT, project_label TEXT,
  first_user_text TEXT NOT NULL DEFAULT '', preview_text TEXT NOT NULL DEFAULT '',
  message_count INTEGER NOT NULL DEFAULT 0, first_message_at INTEGER NOT NULL,
  last_message_at INTEGER NOT NULL, content_hash TEXT NOT NULL,
  redacted_total INTEGER NOT NULL DEFAULT 0, partial_warnings_json TEXT NOT NULL DEFAULT '[]',
  pinned INTEGER NOT NULL DEFAULT 0, favorited INTEGER NOT NULL DEFAULT 0,
  archived INTEGER NOT NULL DEFAULT 0, soft_deleted INTEGER NOT NULL DEFAULT 0,
  user_note TEXT NOT NULL DEFAULT '', tags_json TEXT NOT NULL DEFAULT '[]',
  synced_at INTEGER NOT NULL, UNIQUE(source_id, external_id));
CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT,
  conversation_id TEXT NOT NULL REFERENCES conversations(id) ON DELETE CASCADE,
  seq INTEGER NOT NULL, role TEXT NOT NULL, content_raw TEXT NOT NULL,
  content_redacted TEXT NOT NULL, redacted_count INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER, UNIQUE(conversation_id, seq));
CREATE VIRTUAL TABLE conversations_fts USING fts5(conversation_id UNINDEXED,
  source_id UNINDEXED, title_text, note_text, body_text, tokenize = 'trigram');
CREATE TABLE settings (key TEXT PRIMARY KEY, value_json TEXT NOT NULL, updated_at INTEGER NOT NULL);
INSERT INTO settings VALUES ('locale', '"en"', 0);

INSERT INTO conversations (id, source_id, external_id, source_mtime_ms, title, display_title,
  project_label, first_user_text, preview_text, message_count, first_message_at, last_message_at,
  content_hash, redacted_total, user_note, synced_at)
VALUES
  ('local', 'codex', 'l', 10, 'Deploy', 'My deploy', 'infra', 'stale', 'stale', 3, 0, 0, 'v1:x', 0,
   'ask ops@example.com', 0),
  ('cloud', 'chatgpt', 'c', 999, 'Web', NULL, NULL, '', '', 2, 0, 0, 'v1:y', 0, '', 0),
  ('untimed', 'chatgpt', 'u', 5, 'Web 2', NULL, NULL, '', '', 1, 0, 0, 'v1:z', 0, '', 0),
  ('gone', 'codex', 'g', NULL, 'Gone', NULL, NULL, '', '', 1, 0, 0, 'v1:w', 0, '', 0);
UPDATE conversations SET soft_deleted = 1 WHERE id = 'gone';

INSERT INTO messages (conversation_id, seq, role, content_raw, content_redacted, created_at) VALUES
  ('local', 0, 'assistant', 'Hello', 'Hello', NULL),
  ('local', 1, 'user', 'key is sk-proj-abcdefghijklmnopqrstuvwx, call +1 415 555 0100',
   'key is sk-proj-abcdefghijklmnopqrstuvwx, call +1 415 555 0100', NULL),
  ('local', 2, 'assistant', ' ', ' ', NULL),
  ('cloud', 0, 'user', 'first', 'first', 100),
  ('cloud', 1, 'assistant', 'second', 'second', 300),
  ('untimed', 0, 'user', 'no time', 'no time', NULL),
  ('gone', 0, 'user', 'mail a@b.example', 'mail a@b.example', NULL);

INSERT INTO conversations_fts (conversation_id, source_id, title_text, note_text, body_text)
VALUES ('local', 'codex', 'stale title', '', 'sk-proj-abcdefghijklmnopqrstuvwx'),
       ('gone', 'codex', 'Gone', '', 'mail a@b.example');
