create index if not exists mailboxes_prefix_idx on mailboxes (prefix);
