drop index if exists "{{.prefix}}_msg_hdr_raw_msg_id_idx";
drop index if exists "{{.prefix}}_msg_flag_flags_gin";
