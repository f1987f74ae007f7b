// DevTools protocol client: transport, connection, sessions, browser process.
