#!/usr/bin/perl
# A Perl CGI/1.1 program on CGI.pm: the fields of a GET query or a POSTed form.
use strict;
use warnings;
use CGI;

my $q = CGI->new;
print $q->header(-type => 'text/plain', -charset => 'utf-8');
for my $name (sort $q->param) {
    print "$name=", join(",", $q->multi_param($name)), "\n";
}
