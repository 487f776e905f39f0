alter table queue add column meta jsonb not null default '{}';
