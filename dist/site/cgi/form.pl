# A sample CGI program: a form that shows what it was sent. The CGI runner starts it with
# /usr/bin/perl, the request's variables in its environment and the request body on its input.
use strict;
use warnings;

binmode STDIN;
binmode STDOUT;

sub html {
    my ($text) = @_;
    $text =~ s/&/&amp;/g;
    $text =~ s/</&lt;/g;
    $text =~ s/>/&gt;/g;
    $text =~ s/"/&quot;/g;
    return $text;
}

sub decode {
    my ($text) = @_;
    $text =~ tr/+/ /;
    $text =~ s/%([0-9A-Fa-f]{2})/chr(hex($1))/ge;
    return $text;
}

sub pairs {
    my ($text) = @_;
    my @out;
    for my $pair (split /&/, $text) {
        next if $pair eq '';
        my ($name, $value) = split /=/, $pair, 2;
        push @out, [decode($name), decode(defined $value ? $value : '')];
    }
    return @out;
}

my $length = $ENV{CONTENT_LENGTH} || 0;
my $body = '';
while (length($body) < $length) {
    my $got = read(STDIN, $body, $length - length($body), length($body));
    last unless $got;
}
my $method = $ENV{REQUEST_METHOD} || '';
my $query = $ENV{QUERY_STRING} || '';
my $script = $ENV{SCRIPT_NAME} || '';

print "Content-Type: text/html\r\n\r\n";
print "<!DOCTYPE html>\n<html><head><title>Zarnevo CGI form</title></head><body>\n";
print "<h1>What the form sent</h1>\n";
print "<p>Method: <b>", html($method), "</b></p>\n";
for my $part (["Query string", $query], ["Request body", $body]) {
    my ($title, $text) = @$part;
    print "<h2>", html($title), "</h2>\n";
    my @fields = pairs($text);
    if (!@fields) {
        print "<p>(empty)</p>\n";
        next;
    }
    print "<table border=\"1\"><tr><th>name</th><th>value</th></tr>\n";
    print "<tr><td>", html($_->[0]), "</td><td>", html($_->[1]), "</td></tr>\n" for @fields;
    print "</table>\n";
}
print "<h2>Send it again</h2>\n";
print "<form method=\"post\" action=\"", html($script), "\">\n";
print "<p>Name: <input name=\"name\" value=\"\"> Message: <input name=\"message\" value=\"\">\n";
print "<input type=\"submit\" value=\"POST\"></p></form>\n";
print "<form method=\"get\" action=\"", html($script), "\">\n";
print "<p>Search: <input name=\"q\" value=\"\"> <input type=\"submit\" value=\"GET\"></p></form>\n";
print "<h2>Environment</h2>\n<table border=\"1\">\n";
for my $name (sort keys %ENV) {
    print "<tr><td>", html($name), "</td><td>", html($ENV{$name}), "</td></tr>\n";
}
print "</table>\n</body></html>\n";
