CREATE TABLE auth_sessions (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    email TEXT NOT NULL,
    refresh_token TEXT NOT NULL,
    fingerprint TEXT NOT NULL,
    expires_in INTEGER NOT NULL,
    created_at INTEGER NOT NULL DEFAULT (strftime('%s', 'now')),
    password_crypted TEXT NOT NULL,
    is_admin INTEGER NOT NULL DEFAULT 0,
    ip TEXT NOT NULL
);

CREATE INDEX idx_auth_sessions_email_fp ON auth_sessions (email, fingerprint);

CREATE INDEX idx_auth_sessions_refresh_token_fp ON auth_sessions (refresh_token, fingerprint);
