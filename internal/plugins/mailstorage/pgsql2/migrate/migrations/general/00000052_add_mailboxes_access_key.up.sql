begin;

alter table mailboxes add column if not exists multistorage_access_key text not null default '';
create index if not exists mailboxes_multistorage_access_key_idx on mailboxes (multistorage_access_key);

commit;
