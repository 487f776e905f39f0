begin;

drop procedure if exists "{{.prefix}}_imap_add_message_ts_part";
drop procedure if exists "{{.prefix}}_imap_add_headers";
drop function if exists "{{.prefix}}_imap_copy_messages";
drop function if exists "{{.prefix}}_imap_change_flags";
drop function if exists "{{.prefix}}_imap_fetch_header_fields";
drop function if exists "{{.prefix}}_imap_fetch_headers";
drop function if exists "{{.prefix}}_imap_fetch_flags";

drop table if exists "{{.prefix}}_message_rules";
drop table if exists "{{.prefix}}_message_part_tsvector";
drop index if exists "{{.prefix}}_msg_hdr_msg_lwr_name_idx";
drop table if exists "{{.prefix}}_message_header";
drop table if exists "{{.prefix}}_message_flag";
drop index if exists "{{.prefix}}_flag_lower_name_uniq_idx";
drop table if exists "{{.prefix}}_flag";
drop table if exists "{{.prefix}}_envelope";
drop table if exists "{{.prefix}}_bodysrtucture";
drop table if exists "{{.prefix}}_message_payload";
drop index if exists "{{.prefix}}_msg_fid_idx";
drop table if exists "{{.prefix}}_message";
drop table if exists "{{.prefix}}_subscription";
drop table if exists "{{.prefix}}_folder";

commit;
