"""The bash launcher downloads, checks, caches and runs the pinned build,
against a release site of the test's own on 127.0.0.1."""

import base64
import hashlib
import io
import os
import re
import signal
import subprocess
import tarfile
import time
from pathlib import Path

import pytest

from release_site import ReleaseSite

from conftest import isolated_env

LAUNCHER = Path(os.environ.get("TORVY_SOURCE_DIR", ".")) / "torvy/cli/upgrade/data/torvy"
KEY_BLOCK = re.compile(r"-----BEGIN PUBLIC KEY-----\n.*?-----END PUBLIC KEY-----", re.S)
MACHINE = {"aarch64": "arm64"}.get(os.uname().machine, os.uname().machine)
PLATFORM = f"linux-{MACHINE}"
PLATFORM_KEY = f"linux_{MACHINE}"
NEW = "1.23.0"


def openssl(*args, data=None):
    return subprocess.run(["openssl", *args], input=data, capture_output=True, check=True).stdout


@pytest.fixture(scope="session")
def release_keys(tmp_path_factory):
    """The test's signing key and a stranger's, made by openssl."""
    folder = tmp_path_factory.mktemp("release-keys")
    keys = {}
    for name in ("ours", "stranger"):
        private = folder / f"{name}.pem"
        openssl("genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048",
                "-out", str(private))
        keys[name] = private
        keys[f"{name}_public"] = openssl("pkey", "-in", str(private), "-pubout").decode()
    return keys


def sign(body: bytes, private_key: Path) -> str:
    return base64.b64encode(openssl("dgst", "-sha256", "-sign", str(private_key),
                                    data=body)).decode()


def fake_build(version: str) -> bytes:
    """A tiny archive of a build whose program reports how it was started."""
    script = (f"#!/bin/sh\necho \"fake torvy {version} launcher=$TORVY_LAUNCHER_VERSION "
              "path=$TORVY_LAUNCHER_PATH args=$*\"\n").encode()
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w:gz") as archive:
        info = tarfile.TarInfo(f"torvy-{version}/torvy")
        info.size, info.mode = len(script), 0o755
        archive.addfile(info, io.BytesIO(script))
    return out.getvalue()


@pytest.fixture
def site(release_keys):
    """A release site with one signed release, NEW, and its archive."""
    server = ReleaseSite()
    archive = fake_build(NEW)
    server.archive_sha256 = hashlib.sha256(archive).hexdigest()
    server.files[f"{NEW}/torvy-{NEW}-{PLATFORM}.tar.gz"] = (archive, {})
    publish_latest(server, f"version: {NEW}\nsha256:\n  {PLATFORM_KEY}: {server.archive_sha256}\n"
                           f"  darwin_arm64: {'0' * 64}\n".encode(), release_keys["ours"])
    yield server
    server.close()


def publish_latest(server, body: bytes, key: Path, headers=None):
    server.files["latest"] = (body, {"x-amz-meta-signature": sign(body, key)}
                              if headers is None else headers)


@pytest.fixture
def launcher(tmp_path, release_keys) -> Path:
    """The launcher text with the test key in place of the built-in one."""
    text = KEY_BLOCK.sub(lambda _: release_keys["ours_public"].strip(), LAUNCHER.read_text())
    assert release_keys["ours_public"].strip() in text
    path = tmp_path / "bin" / "torvy"
    path.parent.mkdir()
    path.write_text(text)
    path.chmod(0o755)
    return path


def path_without(tmp_path, *missing) -> str:
    """A PATH holding every program of the system but `missing`."""
    folder = tmp_path / ("bin-without-" + "-".join(missing))
    folder.mkdir()
    for source in ("/usr/local/bin", "/usr/bin", "/bin"):
        for name in os.listdir(source):
            if name not in missing and not os.path.lexists(folder / name):
                (folder / name).symlink_to(Path(source) / name)
    return str(folder)


def launch_env(tmp_path, site=None, env=None):
    full_env = isolated_env(tmp_path)
    full_env["TORVY_CACHE"] = str(tmp_path / "cache")
    full_env["TORVY_TELEMETRY"] = "OFF"
    if site:
        full_env["TORVY_RELEASE_URL"] = site.url
    full_env.update(env or {})
    return full_env


def launch(tmp_path, launcher, cwd, *args, site=None, env=None):
    return subprocess.run(["/bin/bash", str(launcher), *args], cwd=cwd,
                          env=launch_env(tmp_path, site, env),
                          capture_output=True, text=True, timeout=120)


def pin(repo, text):
    (repo / ".torvy").mkdir(exist_ok=True)
    (repo / ".torvy" / "torvy.yaml").write_bytes(text.encode())


def build_dir(tmp_path, version=NEW):
    return tmp_path / "cache" / "cli" / f"{version}-{PLATFORM}"


def assert_nothing_installed(tmp_path):
    cli = tmp_path / "cache" / "cli"
    assert not (build_dir(tmp_path) / "torvy").exists()
    assert [p.name for p in cli.iterdir() if p.name.startswith("tmp.")] == []


@pytest.mark.parametrize("downloader", ["wget", "curl"])
def test_pinned_build_is_downloaded_checked_cached_and_run(tmp_path, repo, site, launcher,
                                                           downloader):
    pin(repo, "# pinned by hand\nversion: 0.1\ncli:\n  version: " + NEW
        + f"  # the one\n  sha256:\n    {PLATFORM_KEY}: {site.archive_sha256}\n")
    other = "curl" if downloader == "wget" else "wget"
    env = {"PATH": path_without(tmp_path, other)}
    sub = repo / "sub"
    sub.mkdir()
    result = launch(tmp_path, launcher, sub, "check", "--all", "a b", site=site, env=env)
    assert result.returncode == 0, result.stderr
    # Standard output is the program's alone; off a terminal no progress is drawn.
    assert result.stdout == (f"fake torvy {NEW} launcher=1.2.7 path={launcher} "
                             "args=check --all a b\n")
    assert result.stderr == ""
    assert (build_dir(tmp_path) / "torvy").is_file()
    assert os.readlink(tmp_path / "cache" / "cli" / NEW) == f"{NEW}-{PLATFORM}"
    assert not (tmp_path / "tmp" / f"torvy-{os.getuid()}" / "launcher_logs").exists()
    assert site.requests == [f"{NEW}/torvy-{NEW}-{PLATFORM}.tar.gz"]

    # The cached build runs without the release site.
    site.close()
    again = launch(tmp_path, launcher, repo, "version", site=site, env=env)
    assert again.returncode == 0, again.stderr
    assert again.stdout == f"fake torvy {NEW} launcher=1.2.7 path={launcher} args=version\n"
    assert site.requests == [f"{NEW}/torvy-{NEW}-{PLATFORM}.tar.gz"]


CONFIG_CASES = {
    # Another section's indented version and a tool's digest come first.
    "only_the_cli_block": "version: 0.1\nlint:\n  version: 9.9.9\ntools:\n  sha256:\n"
                          "    {key}: " + "f" * 64 + "\ncli:\n  version: {new}\n"
                          "  sha256:\n    {key}: {digest}\nactions:\n  version: 8.8.8\n",
    "crlf_quotes_and_comments": "cli: # the program\r\n  # pinned\r\n  version: \"{new}\" # x\r\n"
                                "  sha256:\r\n    darwin_arm64: " + "0" * 64
                                + "\r\n    {key}: '{digest}'\r\n",
    "four_space_indent": "cli:\n    sha256:\n        {key}: {digest}\n    version: {new}\n",
    # Flow style, as the program reads it too.
    "flow_style": "version: 0.1\ncli: {{version: '{new}', sha256: {{darwin_arm64: " + "0" * 64
                  + ", {key}: {digest}}}}}  # pinned\nlint: {{version: 9.9.9}}\n",
}


@pytest.mark.parametrize("config", CONFIG_CASES.values(), ids=CONFIG_CASES.keys())
def test_reads_version_and_digest_of_the_cli_block(tmp_path, repo, site, launcher, config):
    pin(repo, config.format(new=NEW, key=PLATFORM_KEY, digest=site.archive_sha256))
    result = launch(tmp_path, launcher, repo, "x", site=site)
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith(f"fake torvy {NEW} launcher=1.2.7")
    assert (build_dir(tmp_path) / "torvy").is_file()


BAD_CONFIGS = {
    "digest_mismatch": ("cli:\n  version: {new}\n  sha256:\n    {key}: " + "a" * 64 + "\n",
                        "Verifying Torvy sha256... FAILED"),
    # Two lines for one platform never make one digest.
    "platform_twice": ("cli:\n  version: {new}\n  sha256:\n    {key}: {digest}\n"
                       "    {key}: {digest}\n", "Verifying Torvy sha256... FAILED"),
    "top_level_version_only": ("version: 0.1\n",
                               "Invalid .torvy/torvy.yaml, no cli version found."),
    "version_outside_cli": ("lint:\n  version: {new}\n",
                            "Invalid .torvy/torvy.yaml, no cli version found."),
    "version_with_path": ("cli:\n  version: ../../{new}\n", "Invalid Torvy version '../../"),
}


@pytest.mark.parametrize("config,message", BAD_CONFIGS.values(), ids=BAD_CONFIGS.keys())
def test_refuses_bad_pins_and_installs_nothing(tmp_path, repo, site, launcher, config, message):
    pin(repo, config.format(new=NEW, key=PLATFORM_KEY, digest=site.archive_sha256))
    result = launch(tmp_path, launcher, repo, "version", site=site)
    assert result.returncode == 1
    assert message in result.stderr
    assert "fake torvy" not in result.stdout
    assert_nothing_installed(tmp_path)
    if "FAILED" in message:
        assert f"  Actual sha256: {site.archive_sha256}" in result.stderr
        assert "Expected sha256: " in result.stderr
        # A failed run keeps its download log.
        assert list((tmp_path / "tmp" / f"torvy-{os.getuid()}" / "launcher_logs").iterdir())


@pytest.mark.parametrize("downloader", ["wget", "curl"])
def test_without_configuration_runs_the_verified_latest_release(tmp_path, site, launcher,
                                                                downloader):
    outside = tmp_path / "outside"
    outside.mkdir()
    other = "curl" if downloader == "wget" else "wget"
    result = launch(tmp_path, launcher, outside, "version", site=site,
                    env={"PATH": path_without(tmp_path, other)})
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith(f"fake torvy {NEW} launcher=1.2.7")
    assert (build_dir(tmp_path) / "version").read_bytes() == site.files["latest"][0]


def tampered_body(server, keys):
    body, headers = server.files["latest"]
    server.files["latest"] = (body.replace(b"1.23.0", b"1.23.1"), headers)


TAMPERING = {
    "no_signature_header": lambda server, keys: publish_latest(
        server, server.files["latest"][0], keys["ours"], headers={}),
    "body_changed_after_signing": tampered_body,
    "signed_by_another_key": lambda server, keys: publish_latest(
        server, server.files["latest"][0], keys["stranger"]),
    "signature_not_base64": lambda server, keys: publish_latest(
        server, server.files["latest"][0], keys["ours"],
        headers={"x-amz-meta-signature": "%%%" + "A" * 341}),
}


@pytest.mark.parametrize("tamper", TAMPERING.values(), ids=TAMPERING.keys())
def test_without_configuration_refuses_what_it_cannot_verify(tmp_path, site, launcher,
                                                             release_keys, tamper):
    tamper(site, release_keys)
    outside = tmp_path / "outside"
    outside.mkdir()
    result = launch(tmp_path, launcher, outside, "version", site=site)
    assert result.returncode == 1
    assert "Cannot verify the latest Torvy release" in result.stderr
    assert "Pin a version in .torvy/torvy.yaml" in result.stderr
    assert site.requests == ["latest"]
    assert_nothing_installed(tmp_path)


def test_without_openssl_the_latest_release_is_refused(tmp_path, site, launcher):
    outside = tmp_path / "outside"
    outside.mkdir()
    result = launch(tmp_path, launcher, outside, "version", site=site,
                    env={"PATH": path_without(tmp_path, "openssl")})
    assert result.returncode == 1
    assert "openssl is not installed" in result.stderr
    assert_nothing_installed(tmp_path)


def test_signed_release_with_a_wrong_digest_is_refused(tmp_path, site, launcher, release_keys):
    publish_latest(site, f"version: {NEW}\nsha256:\n  {PLATFORM_KEY}: {'b' * 64}\n".encode(),
                   release_keys["ours"])
    outside = tmp_path / "outside"
    outside.mkdir()
    result = launch(tmp_path, launcher, outside, "version", site=site)
    assert result.returncode == 1
    assert "Verifying Torvy sha256... FAILED" in result.stderr
    assert_nothing_installed(tmp_path)


@pytest.mark.parametrize("quiet", [{}, {"CI": "true"}], ids=["loud", "quiet"])
def test_version_from_the_environment_runs_with_a_warning(tmp_path, repo, site, launcher, quiet):
    pin(repo, "cli:\n  version: 0.0.1\n")
    result = launch(tmp_path, launcher, repo, "version", site=site,
                    env={"TORVY_CLI_VERSION": NEW, **quiet})
    assert result.returncode == 0, result.stderr
    assert f"fake torvy {NEW}" in result.stdout
    assert ("Warning: Torvy 1.23.0 is installed without checking its sha256: "
            "it was chosen with TORVY_CLI_VERSION.") in result.stderr
    if quiet:
        assert result.stdout.startswith("fake torvy")


def test_pin_without_a_digest_runs_with_a_warning(tmp_path, repo, site, launcher):
    pin(repo, f"cli:\n  version: {NEW}\n")
    result = launch(tmp_path, launcher, repo, "version", site=site)
    assert result.returncode == 0, result.stderr
    assert f"pins no cli sha256 for {PLATFORM_KEY}" in result.stderr


def test_a_build_reached_through_an_upgrade_runs_only_with_its_digest(tmp_path, repo, site,
                                                                     launcher):
    pin(repo, f"cli:\n  version: {NEW}\n")
    refused = launch(tmp_path, launcher, repo, "on-upgrade", site=site,
                     env={"TORVY_LAUNCHER_REQUIRE_SHA256": "1"})
    assert refused.returncode == 1
    assert f"Torvy {NEW} was not run: .torvy/torvy.yaml pins no cli sha256" in refused.stderr
    assert refused.stdout == ""
    assert site.requests == []
    assert_nothing_installed(tmp_path)
    chosen = launch(tmp_path, launcher, repo, "on-upgrade", site=site,
                    env={"TORVY_LAUNCHER_REQUIRE_SHA256": "1", "TORVY_CLI_VERSION": NEW})
    assert chosen.returncode == 1
    assert "it was chosen with TORVY_CLI_VERSION" in chosen.stderr
    assert_nothing_installed(tmp_path)
    # With the digest pinned it installs and runs.
    pin(repo, f"cli:\n  version: {NEW}\n  sha256:\n    {PLATFORM_KEY}: {site.archive_sha256}\n")
    pinned = launch(tmp_path, launcher, repo, "on-upgrade", site=site,
                    env={"TORVY_LAUNCHER_REQUIRE_SHA256": "1"})
    assert pinned.returncode == 0, pinned.stderr
    assert pinned.stdout.startswith(f"fake torvy {NEW}")


def test_progress_is_drawn_on_standard_error_of_a_terminal_only(tmp_path, repo, site,
                                                                launcher):
    pin(repo, f"cli:\n  version: {NEW}\n  sha256:\n    {PLATFORM_KEY}: {site.archive_sha256}\n")
    main, secondary = os.openpty()
    process = subprocess.Popen(["/bin/bash", str(launcher), "--version"], cwd=repo,
                               env=launch_env(tmp_path, site), stdout=subprocess.PIPE,
                               stderr=secondary)
    os.close(secondary)
    out, _ = process.communicate(timeout=120)
    shown = b""
    while True:
        try:
            chunk = os.read(main, 4096)
        except OSError:
            break
        if not chunk:
            break
        shown += chunk
    os.close(main)
    assert process.returncode == 0
    assert out.decode() == (f"fake torvy {NEW} launcher=1.2.7 path={launcher} "
                            "args=--version\n")
    assert "Downloading Torvy 1.23.0... done" in shown.decode()
    assert "Verifying Torvy sha256... done" in shown.decode()


@pytest.mark.parametrize("address, allowed", [
    ("http://releases.example/releases/", False),
    ("http://127.0.0.1:1@releases.example/releases/", False),
    ("ftp://127.0.0.1/releases/", False),
    ("http://localhost:{port}/releases", True),
    ("http://127.0.0.1:{port}/releases", True),
])
def test_release_site_is_https_or_loopback_http(tmp_path, repo, site, launcher, address,
                                                allowed):
    pin(repo, f"cli:\n  version: {NEW}\n  sha256:\n    {PLATFORM_KEY}: {site.archive_sha256}\n")
    port = site.server.server_address[1]
    # A proxy on this machine would carry a plain http request anywhere.
    result = launch(tmp_path, launcher, repo, "version",
                    env={"TORVY_RELEASE_URL": address.format(port=port),
                         "http_proxy": f"http://127.0.0.1:{port}",
                         "no_proxy": "127.0.0.1,localhost"})
    if allowed:
        assert result.returncode == 0, result.stderr
        assert site.requests == [f"{NEW}/torvy-{NEW}-{PLATFORM}.tar.gz"]
    else:
        assert result.returncode == 1
        # An authority with "@" holds user information: refused as such.
        assert ("TORVY_RELEASE_URL must be an https address" in result.stderr
                or "TORVY_RELEASE_URL must not hold a user name or password" in result.stderr)
        assert site.requests == []
        assert not build_dir(tmp_path).exists()


@pytest.mark.parametrize("how", [signal.SIGTERM, signal.SIGKILL], ids=["term", "kill"])
def test_killed_mid_download_leaves_nothing_half_installed(tmp_path, repo, site, launcher, how):
    pin(repo, f"cli:\n  version: {NEW}\n  sha256:\n    {PLATFORM_KEY}: {site.archive_sha256}\n")
    archive_name = f"{NEW}/torvy-{NEW}-{PLATFORM}.tar.gz"
    site.stalled.add(archive_name)
    process = subprocess.Popen(["/bin/bash", str(launcher), "version"], cwd=repo,
                               env=launch_env(tmp_path, site), stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, start_new_session=True)
    try:
        assert site.stall_reached.wait(60)
        time.sleep(0.3)
        # SIGKILL reaches the whole group, as a closed terminal would.
        if how == signal.SIGKILL:
            os.killpg(process.pid, how)
        else:
            process.send_signal(how)
        process.wait(30)
    finally:
        if process.poll() is None:
            os.killpg(process.pid, signal.SIGKILL)
            process.wait()
    assert process.returncode != 0
    assert not (build_dir(tmp_path) / "torvy").exists()
    cli = tmp_path / "cache" / "cli"
    if how == signal.SIGTERM:
        assert_nothing_installed(tmp_path)
    # The next run starts over and succeeds.
    site.stalled.clear()
    result = launch(tmp_path, launcher, repo, "version", site=site)
    assert result.returncode == 0, result.stderr
    assert f"fake torvy {NEW}" in result.stdout
    assert site.requests == [archive_name, archive_name]
    assert (cli / f"{NEW}-{PLATFORM}" / "torvy").is_file()


def test_concurrent_launchers_install_one_build(tmp_path, repo, site, launcher):
    pin(repo, f"cli:\n  version: {NEW}\n  sha256:\n    {PLATFORM_KEY}: {site.archive_sha256}\n")
    site.delay = 1
    processes = [subprocess.Popen(["/bin/bash", str(launcher), "version", str(i)], cwd=repo,
                                  env=launch_env(tmp_path, site), stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, text=True) for i in range(3)]
    outputs = [p.communicate(timeout=120) for p in processes]
    for i, (process, (out, err)) in enumerate(zip(processes, outputs)):
        assert process.returncode == 0, err
        assert f"fake torvy {NEW} launcher=1.2.7 path={launcher} args=version {i}" in out
    assert len(site.requests) == 3
    assert sorted(p.name for p in (tmp_path / "cache" / "cli").iterdir()) == [
        NEW, f"{NEW}-{PLATFORM}"]
    assert [p.name for p in build_dir(tmp_path).iterdir()] == ["torvy"]


def test_download_failure_is_reported_with_its_log(tmp_path, repo, site, launcher):
    pin(repo, f"cli:\n  version: 9.9.9\n  sha256:\n    {PLATFORM_KEY}: {'c' * 64}\n")
    result = launch(tmp_path, launcher, repo, "version", site=site)
    assert result.returncode == 1
    assert "Downloading Torvy 9.9.9... FAILED (see " in result.stderr
    assert "Please check your connection and try again." in result.stderr
    logs = tmp_path / "tmp" / f"torvy-{os.getuid()}" / "launcher_logs"
    assert [p.name.startswith("launcher-download-") for p in logs.iterdir()] == [True]
    assert site.requests == [f"9.9.9/torvy-9.9.9-{PLATFORM}.tar.gz"]


@pytest.mark.parametrize("version,address", [
    ("0.10.1", "torvy-0.10.1.linux.tar.gz"),
    ("0.10.2-alpha.1", "torvy-0.10.2-alpha.1.linux.tar.gz"),
    ("0.10.2-beta.1", f"0.10.2-beta.1/torvy-0.10.2-beta.1-{PLATFORM}.tar.gz"),
    ("0.10.2", f"0.10.2/torvy-0.10.2-{PLATFORM}.tar.gz"),
    ("1.0.0", f"1.0.0/torvy-1.0.0-{PLATFORM}.tar.gz"),
])
def test_archive_address_depends_on_the_version(tmp_path, repo, site, launcher, version,
                                                address):
    pin(repo, f"cli:\n  version: {version}\n")
    assert launch(tmp_path, launcher, repo, "version", site=site).returncode == 1
    assert site.requests == [address]


def test_runs_a_cached_build_of_the_real_program(tmp_path, repo, launcher, torvy_binary):
    pin(repo, "version: 0.1\ncli:\n  version: 1.22.2\n")
    build = build_dir(tmp_path, "1.22.2")
    build.mkdir(parents=True)
    (build / "torvy").symlink_to(Path(torvy_binary).resolve())
    result = launch(tmp_path, launcher, repo, "version")
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == subprocess.run(
        [str(torvy_binary), "version"], capture_output=True, text=True,
        env=isolated_env(tmp_path) | {"TORVY_TELEMETRY": "OFF"}).stdout.strip()


def test_a_linked_build_replaced_by_another_program_is_not_run(tmp_path, repo, site, launcher):
    # The build is a link to a program installed elsewhere, as the program
    # that set the hooks up makes it; later another program lands there.
    pin(repo, f"cli:\n  version: {NEW}\n  sha256:\n    {PLATFORM_KEY}: {site.archive_sha256}\n")
    installed = tmp_path / "installed" / "torvy"
    installed.parent.mkdir()

    def install(said_version, runs):
        installed.write_text(f"#!/bin/sh\n[ \"$1\" = version ] && echo {said_version} && exit\n"
                             f"echo {runs}\n")
        installed.chmod(0o755)

    install(NEW, "first")
    build = build_dir(tmp_path)
    build.mkdir(parents=True)
    (build / "torvy").symlink_to(installed)
    first = launch(tmp_path, launcher, repo, "check", site=site)
    assert first.returncode == 0, first.stderr
    assert first.stdout == "first\n"
    assert site.requests == []
    install("9.9.9", "intruder-9.9.9")
    second = launch(tmp_path, launcher, repo, "check", site=site)
    assert second.returncode == 0, second.stderr
    assert "intruder" not in second.stdout
    assert f"which is no longer Torvy {NEW}; it was not run" in second.stderr
    # The pinned build is had the checked way instead.
    assert second.stdout.startswith(f"fake torvy {NEW}")


@pytest.mark.parametrize("stream", ["file", "pipe"])
def test_failures_written_to_a_file_or_pipe_are_plain_text(tmp_path, repo, launcher, stream):
    pin(repo, "version: 0.1\n")
    if stream == "file":
        with open(tmp_path / "err", "w+") as err:
            subprocess.run(["/bin/bash", str(launcher), "version"], cwd=repo,
                           env=launch_env(tmp_path), stdout=subprocess.PIPE, stderr=err,
                           timeout=120)
            err.seek(0)
            said = err.read()
    else:
        said = launch(tmp_path, launcher, repo, "version").stderr
    assert "no cli version found" in said
    assert said.startswith("✘ ")
    assert "\x1b" not in said


def test_quiet_failures_print_nothing(tmp_path, repo, launcher):
    pin(repo, "version: 0.1\n")
    result = launch(tmp_path, launcher, repo, "version", env={"CI": "true"})
    assert result.returncode == 1
    assert result.stdout == result.stderr == ""


def test_shellcheck_passes():
    result = subprocess.run(["shellcheck", str(LAUNCHER)], capture_output=True, text=True)
    assert result.returncode == 0, result.stdout


def test_powershell_launcher_checks_before_it_installs():
    """PowerShell cannot run here: its text must verify before it installs."""
    text = (LAUNCHER.parent / "torvy.ps1").read_text()
    bash_key = KEY_BLOCK.search(LAUNCHER.read_text()).group(0)
    assert KEY_BLOCK.search(text).group(0) == bash_key

    def at(fragment):
        assert fragment in text, fragment
        return text.index(fragment)

    latest = text[at("function Get-LatestTorvyRelease"):]
    assert latest.index("Assert-ReleaseSignature $body") < latest.index("Read-YamlValue")
    assert "RSASignaturePadding]::Pkcs1" in text and "HashAlgorithmName]::SHA256" in text
    install = text[at("function Install-Torvy"):]
    assert (install.index("Get-FileHash") < install.index("Expand-Archive")
            < install.index("Move-Item -LiteralPath $unpacked -Destination $torvyDir"))
    assert "Read-YamlValue $lines 'cli' 'version'" in text
    assert "Read-YamlValue $lines 'cli' $PlatformKey" in text
    assert '"${ReleaseUrl}latest"' in text and "$Env:TORVY_RELEASE_URL" in text
    # The release site is checked, and its trailing "/" added, before any download.
    assert at("TORVY_RELEASE_URL must be an https address") < at("function Install-Torvy")
    assert "$ReleaseUrl.EndsWith('/')" in text
