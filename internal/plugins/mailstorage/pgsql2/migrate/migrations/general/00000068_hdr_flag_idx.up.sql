create index if not exists "sh_fol_msg_flag_flags_gin" on "sh_fol_message_flag" using gin (flags);
create index if not exists "sh_fol_msg_hdr_raw_msg_id_idx" on "sh_fol_message_header" (raw_value) where lower(name) = 'message-id';
