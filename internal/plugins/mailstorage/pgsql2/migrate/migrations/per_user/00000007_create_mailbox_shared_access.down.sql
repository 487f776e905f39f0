drop table if exists "{{.prefix}}_mailbox_shared_access";
