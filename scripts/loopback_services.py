"""Settings that send every service the program talks to (error reports,
feature flags, analytics, the backend, the code host's API) to a closed port
on the loopback, for tests and benchmarks that must never reach the
network. A test that wants one of them starts a server of its own and
overrides the setting."""

LOOPBACK_SERVICES = {
    "TORVY_ERROR_REPORTING_DSN_PROD":
        "http://0123456789abcdef0123456789abcdef@127.0.0.1:1/1000001",
    "TORVY_ERROR_REPORTING_DSN_DEV":
        "http://0123456789abcdef0123456789abcdef@127.0.0.1:1/1000002",
    "TORVY_FEATURE_FLAG_URL": "http://127.0.0.1:1",
    "TORVY_SEGMENT_URL": "http://127.0.0.1:1/v1",
    "TORVY_MIXPANEL_URL": "http://127.0.0.1:1",
    "TORVY_API_ADDRESS": "127.0.0.1:1",
    "TORVY_GITHUB_API_URL": "http://127.0.0.1:1",
    "TORVY_RELEASE_URL": "http://127.0.0.1:1/releases/",
}
