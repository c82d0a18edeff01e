"""The feature-flag client of the real program asking a flag service of the
test's own on 127.0.0.1, and the switches that keep it from asking."""

import pytest

from flag_service import FlagService


@pytest.fixture
def torvy_repo(repo):
    (repo / ".torvy").mkdir()
    (repo / ".torvy" / "torvy.yaml").write_text("version: 0.1\n")
    return repo


@pytest.fixture
def flags():
    service = FlagService()
    yield service
    service.close()


def flag_env(service, **extra):
    env = {"TORVY_FEATURE_FLAG_URL": f"http://127.0.0.1:{service.server.server_port}",
           "TORVY_FEATURE_FLAG_MOBILE_KEY_PROD": "mob-e2e-prod",
           "TORVY_TELEMETRY": "prod", "TORVY_SENTRY": "off"}
    env.update(extra)
    return env


def test_the_user_is_asked_for_with_the_mobile_key(run, torvy_repo, flags):
    result = run("print-config", cwd=torvy_repo, env=flag_env(flags))
    assert result.returncode == 0, result.stdout + result.stderr
    assert len(flags.requests) == 1
    assert flags.requests[0][1]["Authorization"] == "mob-e2e-prod"
    identity = run("get-identity", cwd=torvy_repo, env={"TORVY_TELEMETRY": "off"})
    user = flags.users()[0]
    assert user["key"] and user["key"] in identity.stdout, (user, identity.stdout)
    # The same installation is the same user on the next run.
    run("print-config", cwd=torvy_repo, env=flag_env(flags))
    assert [u["key"] for u in flags.users()] == [user["key"]] * 2


@pytest.mark.parametrize("env,config", [
    ({"TORVY_TELEMETRY": "off"}, ""),
    ({"TORVY_TELEMETRY": None}, "telemetry: TELEMETRY_LEVEL_OFF\n"),
])
def test_telemetry_off_asks_nothing(run, torvy_repo, flags, env, config):
    if config:
        (torvy_repo / ".torvy" / "torvy.yaml").write_text("version: 0.1\n" + config)
    full = flag_env(flags)
    for name, value in env.items():
        if value is None:
            full.pop(name)
        else:
            full[name] = value
    result = run("print-config", cwd=torvy_repo, env=full)
    assert result.returncode == 0, result.stdout + result.stderr
    assert flags.requests == []


def test_a_service_that_never_answers_does_not_hang_the_command(run, torvy_repo):
    service = FlagService(hold=True)
    try:
        # run() gives up after 120 s; the request's own limit is far shorter.
        result = run("print-config", cwd=torvy_repo, env=flag_env(service))
        assert result.returncode == 0, result.stdout + result.stderr
        assert len(service.requests) == 1
    finally:
        service.close()
