begin;
alter table items add column note text not null default '';
insert into items (id, name) values (1, 'first; with a semicolon');
commit;
