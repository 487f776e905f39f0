alter table events_external_approval_data alter column ft_data set default '[]';
