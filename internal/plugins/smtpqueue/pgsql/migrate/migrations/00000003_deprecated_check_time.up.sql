alter table smtp_queue drop column check_time;
