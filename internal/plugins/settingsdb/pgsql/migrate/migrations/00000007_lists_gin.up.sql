begin;

create index gin_settings__int_value on settings using gin (int_value);
create index gin_settings__float_value on settings using gin (float_value);
create index gin_settings__str_value on settings using gin (str_value);

commit;
