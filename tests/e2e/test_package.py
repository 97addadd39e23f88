"""The Debian package, built from the build under test: lintian finds no error, the contents
and control data are complete, the unit passes systemd-analyze, the maintainer scripts do
their work in a private mount namespace, and the binary taken out of the package serves a
display."""

import json
import os
import re
import shutil
import subprocess
import sys
import time

import pytest

import conftest
import support

UNIT = "lib/systemd/system/slideshow-socket.service"
ENV_FILE = "etc/slideshow-socket/env"
BINARIES = ["usr/bin/slideshow-socket", "usr/bin/slideshow-display",
            "usr/bin/slideshow-relay-publish"]
LOG_NAMES = ["vantelo_socketall.log", "vantelo_socketerror.log"]
LOG_DIR = "/var/log/slideshow-socket"
SVC_USER = "slideshow-socket"


def _build_dir():
    """The CMake build directory that holds SLIDESHOW_BIN."""
    if not conftest.BIN or not os.path.exists(conftest.BIN):
        pytest.fail("SLIDESHOW_BIN does not name the built binary")
    path = os.path.dirname(os.path.abspath(conftest.BIN))
    while path != "/":
        if os.path.exists(os.path.join(path, "CMakeCache.txt")):
            return path
        path = os.path.dirname(path)
    pytest.fail(f"no CMake build directory above SLIDESHOW_BIN={conftest.BIN!r}")


def _run(cmd, timeout=120, **kw):
    return subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                          timeout=timeout, **kw)


class Package:
    def __init__(self, deb, tmp):
        self.deb = deb
        self.tree = os.path.join(tmp, "tree")  # dpkg-deb -x
        self.control = os.path.join(tmp, "control")  # dpkg-deb -e
        for cmd in (["dpkg-deb", "-x", deb, self.tree], ["dpkg-deb", "-e", deb, self.control]):
            done = _run(cmd)
            assert done.returncode == 0, done.stderr
        # lintian takes a while: it runs beside the other tests and is looked at last.
        self.lintian_out = os.path.join(tmp, "lintian.out")
        with open(self.lintian_out, "w") as out:
            self.lintian = subprocess.Popen(["lintian", "--info", deb], stdout=out,
                                            stderr=subprocess.STDOUT)

    def path(self, rel):
        return os.path.join(self.tree, rel)

    def field(self, name):
        done = _run(["dpkg-deb", "-f", self.deb, name])
        assert done.returncode == 0, done.stderr
        return done.stdout.strip()


@pytest.fixture(scope="module")
def package(tmp_path_factory):
    started = time.monotonic()
    done = _run([os.path.join(conftest.SCRIPTS, "package.sh"), _build_dir()], timeout=600)
    assert done.returncode == 0, done.stderr[-4000:]
    deb = done.stdout.strip().splitlines()[-1]
    assert deb.endswith(".deb") and os.path.isfile(deb), done.stdout
    print(f"packaged in {time.monotonic() - started:.1f}s: {deb}")
    pkg = Package(deb, str(tmp_path_factory.mktemp("package")))
    yield pkg
    if pkg.lintian.poll() is None:
        pkg.lintian.kill()
        pkg.lintian.wait()


@pytest.mark.parametrize("args,message", [
    (["/nonexistent-build-dir"], "is not a directory"),
    (["/"], "is not a CMake build directory"),
    (["a", "b"], "usage:"),
])
def test_package_script_refuses_bad_arguments(args, message):
    done = _run([os.path.join(conftest.SCRIPTS, "package.sh")] + args)
    assert done.returncode == 2 and message in done.stderr, done
    assert done.stdout == ""


def _project_version():
    with open(os.path.join(conftest.SOURCE_DIR, "CMakeLists.txt")) as f:
        return re.search(r"project\(\S+\s+VERSION\s+([0-9.]+)", f.read()).group(1)


def test_control_data(package):
    arch = _run(["dpkg", "--print-architecture"]).stdout.strip()
    assert package.field("Package") == "slideshow-socket"
    assert package.field("Version") == _project_version() + "-1"
    assert package.field("Architecture") == arch
    assert os.path.basename(package.deb) == f"slideshow-socket_{_project_version()}-1_{arch}.deb"
    # Computed from the binaries' libraries, plus adduser for the postinst: every library a
    # binary needs comes from a package it depends on.
    depends = {d.strip().split(" ")[0] for d in package.field("Depends").split(",")}
    assert "adduser" in depends
    needed = set()
    for binary in BINARIES:
        dynamic = _run(["readelf", "-d", "-W", package.path(binary)]).stdout
        needed |= set(re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", dynamic))
    assert "libc.so.6" in needed
    for soname in sorted(needed):
        owners = _run(["dpkg-query", "-S", f"*/{soname}"]).stdout
        packages = {line.split(":")[0] for line in owners.splitlines()}
        assert packages & depends, f"{soname} (from {packages}) not in Depends {depends}"
    with open(os.path.join(package.control, "conffiles")) as f:
        assert f.read().split() == ["/" + ENV_FILE]
    for script in ("postinst", "prerm", "postrm"):
        path = os.path.join(package.control, script)
        assert os.stat(path).st_mode & 0o777 == 0o755, script
        done = _run(["sh", "-n", path])
        assert done.returncode == 0, (script, done.stderr)


def test_contents(package):
    done = _run(["dpkg-deb", "-c", package.deb])
    assert done.returncode == 0, done.stderr
    listed = {}
    for line in done.stdout.splitlines():
        mode, owner, _size, _date, _time, name = line.split(None, 5)
        listed[name.removeprefix("./").rstrip("/")] = (mode, owner)
    want = {b: "-rwxr-xr-x" for b in BINARIES}
    want.update({
        UNIT: "-rw-r--r--",
        ENV_FILE: "-rw-------",  # passwords
        "usr/share/doc/slideshow-socket/copyright": "-rw-r--r--",
        "usr/share/doc/slideshow-socket/changelog.Debian.gz": "-rw-r--r--",
    })
    for name, mode in want.items():
        assert name in listed, f"{name} missing from {sorted(listed)}"
        assert listed[name] == (mode, "root/root"), name
    assert all(owner == "root/root" for _, owner in listed.values())
    # Stripped: no symbol table, no debugging information; and nothing names the machine that
    # built it (the log's source files are named from the repository root).
    source_dir = os.path.realpath(conftest.SOURCE_DIR).encode()
    for binary in BINARIES:
        sections = _run(["readelf", "-S", "-W", package.path(binary)]).stdout
        assert ".text" in sections, binary
        for section in (".symtab", ".debug_info", ".debug_line"):
            assert f" {section} " not in sections, (binary, section)
        with open(package.path(binary), "rb") as f:
            assert source_dir not in f.read(), binary


def _readme_settings():
    """The variable names of the README's Configuration table."""
    with open(os.path.join(conftest.SOURCE_DIR, "README.md")) as f:
        lines = f.read().split("## Configuration", 1)[1].splitlines()
    start = next(i for i, line in enumerate(lines) if line.startswith("| Variable |"))
    names = []
    for line in lines[start + 2:]:
        if not line.startswith("|"):
            break
        names += re.findall(r"`([^`]+)`", line.split("|")[1])
    return names


def test_env_file_lists_every_setting_commented_out_with_its_default(package):
    settings = _readme_settings()
    assert len(settings) > 20 and "redisAddr" in settings and "MAX_CONNECTIONS" in settings
    with open(package.path(ENV_FILE)) as f:
        lines = f.read().splitlines()
    # Nothing is set: systemd would otherwise override the service's own defaults.
    assert not [line for line in lines if line.strip() and not line.startswith("#")]
    assignments = [line[1:] for line in lines if re.match(r"#[A-Za-z_][A-Za-z0-9_]*=", line)]
    assert sorted(a.split("=", 1)[0] for a in assignments) == sorted(settings)
    # Each (or its group, such as the four database settings) is under a comment that says
    # what it means and what its default is.
    for name in settings:
        at = next(i for i, line in enumerate(lines) if line.startswith(f"#{name}="))
        above = []
        for line in reversed(lines[:at]):
            if not line.startswith("#"):
                break
            if line.startswith("# "):
                above.append(line)
        assert any("Default:" in line for line in above), name


# What the unit must say; the rest is checked by systemd-analyze.
UNIT_SETTINGS = {
    "Type": "notify", "WatchdogSec": "30s", "TimeoutStopSec": "15s", "Restart": "on-failure",
    "EnvironmentFile": "-/etc/slideshow-socket/env", "User": SVC_USER, "Group": SVC_USER,
    "ExecStart": "/usr/bin/slideshow-socket", "LimitNOFILE": "262144",
    "AmbientCapabilities": "CAP_NET_BIND_SERVICE", "CapabilityBoundingSet": "CAP_NET_BIND_SERVICE",
    "StateDirectory": SVC_USER, "WorkingDirectory": "/var/lib/slideshow-socket",
    "LogsDirectory": SVC_USER, "ProtectSystem": "strict", "NoNewPrivileges": "yes",
    "SystemCallErrorNumber": "EPERM", "UMask": "0027",
}


def test_unit_passes_systemd_analyze(package, tmp_path):
    unit = package.path(UNIT)
    with open(unit) as f:
        keys = dict(line.split("=", 1) for line in f.read().splitlines()
                    if "=" in line and not line.startswith("#"))
    for key, value in UNIT_SETTINGS.items():
        assert keys.get(key) == value, key

    # verify needs the ExecStart binary and the targets the unit is ordered after: the
    # package's tree with the host's units beside it.
    root = tmp_path / "root"
    shutil.copytree(package.tree, root, symlinks=True)
    shutil.copytree("/lib/systemd/system", root / "lib/systemd/system", symlinks=True,
                    dirs_exist_ok=True, ignore=shutil.ignore_patterns("slideshow-socket*"))
    done = _run(["systemd-analyze", "verify", "--man=no", f"--root={root}",
                 "slideshow-socket.service"])
    # verify exits 0 on settings it ignores: any word from it is a finding.
    assert done.returncode == 0 and done.stdout + done.stderr == "", done

    done = _run(["systemd-analyze", "security", "--offline=yes", unit])
    assert done.returncode == 0, done.stderr
    level = re.search(r"Overall exposure level for slideshow-socket\.service: ([0-9.]+) (\w+)",
                      done.stdout)
    assert level, done.stdout[-2000:]
    print(f"systemd-analyze security: {level.group(1)} {level.group(2)}")
    assert float(level.group(1)) <= 2.0, done.stdout


# Runs as root in its own mount namespace: /etc, /var/log, /var/lib, /run/systemd and the
# unit directory are private copies there, so the scripts change nothing outside it. Prints
# one JSON object per step: the step, its exit status, its standard error and the state after.
NAMESPACE_SCRIPT = r'''
import grp, json, os, pwd, shutil, stat, subprocess, sys

control, tree, work, steps = sys.argv[1], sys.argv[2], sys.argv[3], json.loads(sys.argv[4])

def sh(*cmd):
    subprocess.run(cmd, check=True)

sh("mount", "-t", "tmpfs", "tmpfs", work)
os.mkdir(work + "/hostvarlib")
sh("mount", "--bind", "/var/lib", work + "/hostvarlib")
sh("cp", "-a", "/etc", work + "/etc")
open(work + "/etc/.private-copy", "w").close()
sh("mount", "--bind", work + "/etc", "/etc")
sh("cp", "-a", "/lib/systemd/system", work + "/units")
sh("mount", "--bind", work + "/units", "/lib/systemd/system")
sh("mount", "-t", "tmpfs", "tmpfs", "/var/log")
sh("mount", "-t", "tmpfs", "tmpfs", "/var/lib")
os.mkdir("/var/lib/dpkg")
sh("mount", "--bind", "-o", "ro", work + "/hostvarlib/dpkg", "/var/lib/dpkg")
if os.path.isdir("/run/systemd"):
    sh("mount", "-t", "tmpfs", "tmpfs", "/run/systemd")
# Nothing runs unless every change above is in place.
assert os.path.exists("/etc/.private-copy") and os.listdir("/var/log") == []
assert os.listdir("/var/lib") == ["dpkg"] and not os.path.exists("/run/systemd/system")

# What dpkg unpacks before the postinst runs.
shutil.copy2(tree + "/lib/systemd/system/slideshow-socket.service", "/lib/systemd/system/")
os.makedirs("/etc/slideshow-socket")
shutil.copy2(tree + "/etc/slideshow-socket/env", "/etc/slideshow-socket/env")

WATCH = ["/var/log/slideshow-socket", "/var/log/vantelo_socketall.log",
         "/var/log/vantelo_socketerror.log", "/etc/slideshow-socket",
         "/etc/slideshow-socket/env", "/var/lib/slideshow-socket",
         "/etc/systemd/system/multi-user.target.wants/slideshow-socket.service"]

def owner(st):
    try:
        user = pwd.getpwuid(st.st_uid).pw_name
    except KeyError:
        user = str(st.st_uid)
    try:
        group = grp.getgrgid(st.st_gid).gr_name
    except KeyError:
        group = str(st.st_gid)
    return user + ":" + group

def describe(path):
    try:
        st = os.lstat(path)
    except FileNotFoundError:
        return None
    d = {"owner": owner(st), "mode": oct(st.st_mode & 0o7777)}
    if stat.S_ISLNK(st.st_mode):
        d["link"] = os.readlink(path)
    elif stat.S_ISDIR(st.st_mode):
        d["dir"] = sorted(os.listdir(path))
    else:
        with open(path, errors="replace") as f:
            d["content"] = f.read()
    return d

def state():
    try:
        p = pwd.getpwnam("slideshow-socket")
        user = {"uid": p.pw_uid, "home": p.pw_dir, "shell": p.pw_shell,
                "group": grp.getgrgid(p.pw_gid).gr_name}
    except KeyError:
        user = None
    try:
        grp.getgrnam("slideshow-socket")
        group = True
    except KeyError:
        group = False
    files = {path: describe(path) for path in WATCH}
    if os.path.isdir("/var/log/slideshow-socket"):
        for name in os.listdir("/var/log/slideshow-socket"):
            path = "/var/log/slideshow-socket/" + name
            files[path] = describe(path)
    return {"user": user, "group": group, "files": files}

for step in steps:
    kind = step[0]
    rc, err = 0, ""
    if kind == "script":
        # As dpkg runs them; deb-systemd-helper acts only when called from dpkg.
        env = dict(os.environ, DPKG_MAINTSCRIPT_PACKAGE="slideshow-socket",
                   DPKG_MAINTSCRIPT_NAME=step[1])
        done = subprocess.run(["sh", control + "/" + step[1]] + step[2:], env=env,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                              timeout=60)
        rc, err = done.returncode, done.stdout + done.stderr
    elif kind == "write":  # path, text, owner, mode
        with open(step[1], "w") as f:
            f.write(step[2])
        shutil.chown(step[1], *step[3].split(":"))
        os.chmod(step[1], int(step[4], 8))
    elif kind == "remove":
        os.unlink(step[1])
    print(json.dumps({"step": step, "rc": rc, "output": err, "state": state()}), flush=True)
'''


def _maintainer_steps(package, tmp_path, steps):
    if os.geteuid() != 0:
        pytest.skip("the maintainer scripts run as root only")
    probe = _run(["unshare", "--mount", "--propagation", "private", "true"])
    if probe.returncode != 0:
        pytest.skip(f"no private mount namespace here: {probe.stderr.strip()}")
    script = tmp_path / "namespace.py"
    script.write_text(NAMESPACE_SCRIPT)
    work = tmp_path / "work"
    work.mkdir()
    done = _run(["unshare", "--mount", "--propagation", "private", sys.executable, str(script),
                 package.control, package.tree, str(work), json.dumps(steps)], timeout=120)
    assert done.returncode == 0, done.stderr[-4000:]
    results = [json.loads(line) for line in done.stdout.splitlines()]
    assert [r["step"] for r in results] == steps
    return results


def _logs_as_the_service_left_them(user):
    """Log files with content in the log directory, as the service writes and rotates them."""
    return [["write", f"{LOG_DIR}/vantelo_socketall.log", "all\n", f"{user}:{user}", "600"],
            ["write", f"{LOG_DIR}/vantelo_socketall-2026-01-02T03-04-05.678.log", "old\n",
             f"{user}:{user}", "600"],
            ["write", f"{LOG_DIR}/vantelo_socketerror.log", "error\n", f"{user}:{user}", "600"]]


def test_maintainer_scripts_install_upgrade_remove_purge(package, tmp_path):
    logs = _logs_as_the_service_left_them(SVC_USER)
    steps = ([["script", "postinst", "configure"]] + logs +
             [["script", "postinst", "configure", _project_version() + "-1"],
              ["script", "prerm", "remove"],
              ["remove", "/" + UNIT],
              ["script", "postrm", "remove"],
              ["script", "postrm", "purge"]])
    results = _maintainer_steps(package, tmp_path, steps)
    for r in results:
        assert r["rc"] == 0, r
    # A first installation says only what deb-systemd-helper says of the enabling.
    assert [line for line in results[0]["output"].splitlines()
            if not line.startswith("Created symlink ")] == [], results[0]["output"]
    installed = results[0]["state"]
    user = installed["user"]
    assert user is not None and installed["group"]
    assert user["uid"] < 1000, "a system user"
    assert (user["home"], user["shell"], user["group"]) == (
        "/nonexistent", "/usr/sbin/nologin", SVC_USER)
    files = installed["files"]
    assert files[LOG_DIR] == {"owner": f"{SVC_USER}:{SVC_USER}", "mode": "0o750", "dir": []}
    for name in LOG_NAMES:
        assert files[f"/var/log/{name}"]["link"] == f"{LOG_DIR}/{name}"
    assert files["/etc/systemd/system/multi-user.target.wants/slideshow-socket.service"][
        "link"] == "/lib/systemd/system/slideshow-socket.service"
    assert files["/etc/slideshow-socket/env"]["mode"] == "0o600"

    with_logs = results[len(logs)]["state"]
    again = results[len(logs) + 1]["state"]
    assert again == with_logs, "configuring again changes nothing"

    removed = results[-2]["state"]
    assert removed["user"] == user
    purged = results[-1]["state"]
    assert purged["user"] is None and not purged["group"]
    for path in ("/etc/slideshow-socket", "/var/lib/slideshow-socket",
                 "/etc/systemd/system/multi-user.target.wants/slideshow-socket.service"):
        assert purged["files"][path] is None, path
    # The logs stay on removal and purge: the same files with the same content, the links.
    for state in (removed, purged):
        for path, before in with_logs["files"].items():
            if path.startswith("/var/log/"):
                after = state["files"][path]
                assert after is not None, path
                assert {k: v for k, v in after.items() if k != "owner"} == \
                    {k: v for k, v in before.items() if k != "owner"}, path
    # With the user gone, the directory and the files in it are root's: a user made later with
    # the same id reads none of them.
    assert purged["files"][LOG_DIR]["owner"] == "root:adm"
    kept = [path for path in purged["files"] if path.startswith(LOG_DIR + "/")]
    assert len(kept) == len(logs)
    for path in kept:
        assert purged["files"][path]["owner"] == "root:adm", path
    # A purge says nothing (deluser's note on crontab included).
    assert results[-1]["output"] == "", results[-1]["output"]


def test_postinst_leaves_a_regular_log_file_and_hands_it_over(package, tmp_path):
    steps = [["write", "/var/log/vantelo_socketerror.log", "from before\n", "root:root", "640"],
             ["script", "postinst", "configure"],
             ["script", "postrm", "purge"]]
    _, installed, purged = _maintainer_steps(package, tmp_path, steps)
    assert installed["rc"] == 0, installed
    files = installed["state"]["files"]
    assert files["/var/log/vantelo_socketerror.log"] == {
        "owner": f"{SVC_USER}:{SVC_USER}", "mode": "0o640", "content": "from before\n"}
    assert "/var/log/vantelo_socketerror.log" in installed["output"]
    assert files["/var/log/vantelo_socketall.log"]["link"] == f"{LOG_DIR}/vantelo_socketall.log"
    assert purged["rc"] == 0, purged
    assert purged["state"]["files"]["/var/log/vantelo_socketerror.log"]["content"] == \
        "from before\n"


def test_extracted_binary_serves_a_display(package, redis_server, mariadb, start_slideshow,
                                           publish, monkeypatch):
    binary = package.path("usr/bin/slideshow-socket")
    monkeypatch.setattr(conftest, "BIN", binary)
    svc = start_slideshow(redis=redis_server, db=mariadb)
    assert os.readlink(f"/proc/{svc.proc.pid}/exe") == binary

    assert support.http_get(svc.port, "/").status == 200
    _, display = support.new_display(svc, mariadb, 601, prefix="packaged")
    try:
        publish(support.relay_event(0, 601, 2, "from the package"))
        assert display.next_message().payload == support.client_message(2, "from the package")
    finally:
        display.close()
    assert svc.stop() == 0
    # Records name their source from the repository root, not from the machine that built it.
    files = {r["source"]["file"] for r in svc.records() if "source" in r}
    assert files, svc.log_excerpt()
    for name in files:
        assert not os.path.isabs(name), name
        assert os.path.isfile(os.path.join(conftest.SOURCE_DIR, name)), name


def test_lintian_reports_no_error(package):
    try:
        code = package.lintian.wait(timeout=300)
    except subprocess.TimeoutExpired:
        pytest.fail("lintian did not finish within 300 s")
    with open(package.lintian_out) as f:
        out = f.read()
    # 1 is its answer to error tags, which are looked for below; 2 is a failure to run.
    assert code in (0, 1), out
    errors = [line for line in out.splitlines() if line.startswith("E:")]
    assert errors == [], out
    print(out)
