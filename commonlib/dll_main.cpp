// The shared library's own translation unit. Loading starts nothing: the
// process-wide services are function-local statics built on first use or
// static initialisers of their modules.
