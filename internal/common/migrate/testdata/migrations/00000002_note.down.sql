begin;
alter table items drop column note;
delete from items;
commit;
