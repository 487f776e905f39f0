create table if not exists "{{.prefix}}_mailbox_shared_access" (
  access_to text not null primary key,
  type text not null,
  created_at timestamp with time zone not null default CURRENT_TIMESTAMP
);
