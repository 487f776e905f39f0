create index if not exists res_resources_man_gr_idx on res_resources (managers_group);
