"""kestrava.io's saves: a save acts on the file a name leads to as writing it
would, a failed or killed save leaves the old content, what a dead save
left behind is put back or cleared by the next save, and a load never
returns a partly written file, nor writes into the file it loads."""

import ctypes
import errno
import fcntl
import json
import os
import pwd
import resource
import select
import shutil
import signal
import struct
import subprocess
import tempfile
import threading
import traceback
from contextlib import contextmanager
from pathlib import Path

import numpy as np
import pytest

import kestrava
from kestrava import io
from kestrava import vision
from kestrava.vision import marker_configuration as mc
from kestrava.vision import stereo


def image_set(array):
    return kestrava.SharedImageSet([array])


def ramp(shape, dtype):
    return (np.arange(np.prod(shape)) % 200).reshape(shape).astype(dtype)


def files_in(folder):
    return sorted(os.listdir(folder))


# ------------------------------------------------------------ saving safely
#
# Every writer goes through one save path. A save acts on the file a name leads
# to as writing that file would (its mode, owner, links and symlinks stay), and
# a failed save leaves it as it was.


def noise(shape):
    return np.random.default_rng(3).integers(0, 256, shape, dtype=np.uint8)


def some_cloud(n):
    rng = np.random.default_rng(n)
    return kestrava.PointCloud(rng.random((n, 3)), normals=rng.random((n, 3)), colors=rng.random((n, 3)))


def some_mesh(n):
    rng = np.random.default_rng(n)
    first = np.arange(n - 2)
    return kestrava.Mesh(rng.random((n, 3)), np.stack([first, first + 1, first + 2], axis=1))


def some_stereo_set(n):
    pair = [kestrava.SharedImage(noise((64, 64))) for _ in range(2)]
    return stereo.StereoSharedImageSet([stereo.StereoImage(*pair) for _ in range(n)])


# kind: (suffix, data of a size, size of the data a file holds, a size that
# makes a file of several 100 KiB)
KINDS = {
    "image": ("png", lambda n: image_set(noise((n, n, 3))), lambda path: io.load(path)[0].numpy().shape[0], 600),
    "cloud ply": ("ply", some_cloud, lambda path: len(io.load(path)[0].points), 100_000),
    "cloud pcd": ("pcd", some_cloud, lambda path: len(io.load(path)[0].points), 100_000),
    "mesh ply": ("ply", some_mesh, lambda path: io.load(path)[0].number_of_vertices, 100_000),
    "mesh obj": ("obj", some_mesh, lambda path: io.load(path)[0].number_of_vertices, 100_000),
    "marker": ("xml", lambda n: [mc.STagInfo() for _ in range(n)], lambda path: len(mc.load_marker(str(path))), 3000),
    "stereo set": ("ksv", some_stereo_set, lambda path: len(io.load(path)), 200),
}
SIZES = {0: 10, 1: 20}


def save_version(kind, version, path):
    """Saves version 0, 1 or "large" of a kind's data as `path`."""
    _, make, _, large = KINDS[kind]
    data = make(large if version == "large" else SIZES[version])
    if kind == "marker":
        mc.save_marker(data, str(path))
    else:
        io.save(data, path)


def version_in(kind, path):
    return {SIZES[0]: 0, SIZES[1]: 1}.get(KINDS[kind][2](path), "other")


def file_name(kind, stem="data"):
    return f"{stem}-{kind.replace(' ', '-')}.{KINDS[kind][0]}"


def save_all(version, paths):
    """Saves `version` to each path of {kind: path}; returns {kind: "saved" or
    "IOError"}."""
    outcome = {}
    for kind, path in paths.items():
        try:
            save_version(kind, version, path)
            outcome[kind] = "saved"
        except kestrava.IOError:
            outcome[kind] = "IOError"
    return outcome


class CannotDropPrivileges(Exception):
    pass


def in_child(function, *arguments, limit_file_size=None, user=None, deadline=None):
    """Runs `function(*arguments)` in a child process, with a limit on the size
    of the files it writes or as `user`, and returns its result. A child that
    has not answered after `deadline` seconds is killed and the test fails."""
    read, write = os.pipe()
    pid = os.fork()
    if pid == 0:  # the child, which never returns into the test run
        try:
            os.close(read)
            try:
                if limit_file_size is not None:
                    # the interpreter ignores SIGXFSZ, so writes past the limit fail with EFBIG
                    resource.setrlimit(resource.RLIMIT_FSIZE, (limit_file_size, limit_file_size))
                if user is not None and os.geteuid() == 0:
                    try:
                        os.setgroups([])
                        os.setgid(user.pw_gid)
                        os.setuid(user.pw_uid)
                    except PermissionError:
                        raise CannotDropPrivileges
                answer = {"result": function(*arguments)}
            except CannotDropPrivileges:
                answer = {"cannot drop privileges": True}
            except BaseException:
                answer = {"error": traceback.format_exc()}
            with os.fdopen(write, "w") as out:
                json.dump(answer, out)
        finally:
            os._exit(0)
    os.close(write)
    with os.fdopen(read) as answer_pipe:
        if deadline is not None and not select.select([answer_pipe], [], [], deadline)[0]:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            pytest.fail(f"{function.__name__} did not end within {deadline} s")
        answer = json.loads(answer_pipe.read() or '{"error": "the child died"}')
    os.waitpid(pid, 0)
    if "cannot drop privileges" in answer:
        pytest.skip("cannot run as another user here")
    assert "error" not in answer, answer["error"]
    return answer["result"]


@pytest.mark.parametrize("kind", list(KINDS))
def test_new_content_replaces_old(tmp_path, kind):
    path = tmp_path / file_name(kind)
    save_version(kind, 0, path)
    save_version(kind, 1, path)
    assert version_in(kind, path) == 1
    assert files_in(tmp_path) == [path.name]


def test_a_full_disk_keeps_every_old_file(tmp_path):
    # The old files are small; the new ones do not fit under the limit. Where
    # the target has a second name, the save cannot rename and must find out
    # that the content does not fit before it overwrites anything.
    paths, linked = {}, {}
    for kind in KINDS:
        paths[kind] = tmp_path / file_name(kind)
        save_version(kind, 0, paths[kind])
        linked[kind] = tmp_path / file_name(kind, "linked")
        save_version(kind, 0, linked[kind])
        os.link(linked[kind], tmp_path / file_name(kind, "second-name"))
    before = {p: p.read_bytes() for p in tmp_path.iterdir()}
    for targets in (paths, linked):
        outcome = in_child(save_all, "large", {k: str(p) for k, p in targets.items()}, limit_file_size=64 << 10)
        assert outcome == {kind: "IOError" for kind in KINDS}
    assert {p: p.read_bytes() for p in tmp_path.iterdir()} == before


@pytest.mark.parametrize("mode", [0o600, 0o640, 0o604, 0o444])
def test_a_save_keeps_the_files_mode(tmp_path, mode):
    # (the user may write these files: 0444 only because tests may run as root;
    # for other users a read-only file is refused, see below)
    if mode == 0o444 and os.geteuid() != 0:
        pytest.skip("only a superuser may write a read-only file")
    for kind in KINDS:
        path = tmp_path / file_name(kind)
        save_version(kind, 0, path)
        os.chmod(path, mode)
        save_version(kind, 1, path)
        assert (version_in(kind, path), os.stat(path).st_mode & 0o7777) == (1, mode), kind
    assert len(files_in(tmp_path)) == len(KINDS)


def access_control_list(*entries):
    """A POSIX access control list as the kernel stores it: version 2, then
    (tag, permissions, id) for each entry."""
    return struct.pack("<I", 2) + b"".join(struct.pack("<HHI", *entry) for entry in entries)


NO_ID = 0xFFFFFFFF
# owner rw, user nobody rw, owning group r, mask rw, others nothing: the
# group bits of the mode show the mask (rw), not what the group may do (r)
SHARED_WITH_NOBODY = access_control_list((0x01, 6, NO_ID), (0x02, 6, 65534), (0x04, 4, NO_ID), (0x10, 6, NO_ID),
                                         (0x20, 0, NO_ID))


def test_a_save_keeps_an_access_control_list(tmp_path):
    for kind in KINDS:
        path = tmp_path / file_name(kind)
        save_version(kind, 0, path)
        try:
            os.setxattr(path, "system.posix_acl_access", SHARED_WITH_NOBODY)
        except OSError:
            pytest.skip("the file system keeps no access control lists")
        mode = os.stat(path).st_mode
        save_version(kind, 1, path)
        assert version_in(kind, path) == 1, kind
        assert os.getxattr(path, "system.posix_acl_access") == SHARED_WITH_NOBODY, kind
        assert os.stat(path).st_mode == mode, kind


@pytest.mark.parametrize("kind", list(KINDS))
def test_a_save_through_a_symlink_writes_the_file_it_names(tmp_path, kind):
    (tmp_path / "real").mkdir()
    real = tmp_path / "real" / file_name(kind)
    save_version(kind, 0, real)
    link = tmp_path / file_name(kind, "link")
    link.symlink_to(os.path.join("real", real.name))
    chain = tmp_path / file_name(kind, "chain")
    chain.symlink_to(link.name)
    save_version(kind, 1, chain)
    assert chain.is_symlink() and link.is_symlink() and version_in(kind, real) == 1
    # a link to a file that does not exist yet: the save creates that file
    dangling = tmp_path / file_name(kind, "dangling")
    dangling.symlink_to(os.path.join("real", file_name(kind, "new")))
    save_version(kind, 1, dangling)
    assert dangling.is_symlink() and version_in(kind, dangling) == 1
    assert files_in(tmp_path / "real") == sorted([real.name, file_name(kind, "new")])


@pytest.mark.parametrize("kind", list(KINDS))
def test_a_save_keeps_hard_links_shared(tmp_path, kind):
    path = tmp_path / file_name(kind)
    save_version(kind, 0, path)
    other = tmp_path / file_name(kind, "other")
    os.link(path, other)
    save_version(kind, 1, path)
    assert version_in(kind, other) == 1
    assert os.stat(path).st_ino == os.stat(other).st_ino
    assert files_in(tmp_path) == sorted([path.name, other.name])


@pytest.mark.parametrize("length", [246, 255])
def test_names_up_to_the_file_system_limit_save(tmp_path, length):
    for kind in KINDS:
        suffix = KINDS[kind][0]
        path = tmp_path / (kind[0] * (length - len(suffix) - 1) + "." + suffix)
        assert len(path.name.encode()) == length
        save_version(kind, 0, path)
        save_version(kind, 1, path)
        assert version_in(kind, path) == 1, kind
    assert len(files_in(tmp_path)) == len(KINDS)


def unprivileged_user():
    """The user the permission cases run as: `nobody` when the tests run as
    root (who may write every file), otherwise the current user."""
    if os.geteuid() != 0:
        return pwd.getpwuid(os.geteuid())
    try:
        return pwd.getpwnam("nobody")
    except KeyError:
        pytest.skip("no unprivileged user to run as")


@pytest.fixture
def shared_folder():
    """A folder outside the test's private one, where another user may work."""
    folder = tempfile.mkdtemp(prefix="kestrava-io-")
    os.chmod(folder, 0o755)
    yield folder
    for root, folders, _ in os.walk(folder):
        for name in folders:
            os.chmod(os.path.join(root, name), 0o755)
    shutil.rmtree(folder)


def prepare(folder, owner, folder_mode, file_owner, file_mode):
    """A folder of small files of every kind; returns {kind: path}."""
    os.makedirs(folder)
    paths = {}
    for kind in KINDS:
        paths[kind] = os.path.join(folder, file_name(kind))
        save_version(kind, 0, paths[kind])
        os.chmod(paths[kind], file_mode)
        if os.geteuid() == 0:
            os.chown(paths[kind], file_owner.pw_uid, file_owner.pw_gid)
    if os.geteuid() == 0:
        os.chown(folder, owner.pw_uid, owner.pw_gid)
    os.chmod(folder, folder_mode)
    return paths


# case: (folder mode, file owned by root, file mode, expected outcome)
PERMISSION_CASES = {
    "read-only file": (0o755, False, 0o444, "IOError"),
    "file of another user, not writable": (0o755, True, 0o644, "IOError"),
    "file of another user, writable": (0o755, True, 0o666, "saved"),
    "writable file in a folder the user cannot write": (0o555, False, 0o644, "saved"),
    "hard-linked file in a folder the user cannot write": (0o555, False, 0o600, "saved"),
}


@pytest.mark.parametrize("case", list(PERMISSION_CASES))
def test_a_save_may_do_what_writing_the_file_may(shared_folder, case):
    folder_mode, foreign, file_mode, expected = PERMISSION_CASES[case]
    user = unprivileged_user()
    if foreign and os.geteuid() != 0:
        pytest.skip("files of another user can only be made by root")
    root_user = pwd.getpwuid(0)
    folder = os.path.join(shared_folder, "case")
    paths = prepare(folder, user, folder_mode, root_user if foreign else user, file_mode)
    if case.startswith("hard-linked"):
        os.chmod(folder, 0o755)
        for path in paths.values():
            os.link(path, path + ".link")
        os.chmod(folder, folder_mode)
    before = {name: (os.stat(os.path.join(folder, name)), open(os.path.join(folder, name), "rb").read())
              for name in os.listdir(folder)}

    outcome = in_child(save_all, 1, paths, user=user)
    assert outcome == {kind: expected for kind in KINDS}

    assert sorted(os.listdir(folder)) == sorted(before)  # no temporary file left
    for kind, path in paths.items():
        info = os.stat(path)
        old = before[os.path.basename(path)][0]
        assert (info.st_mode, info.st_uid, info.st_gid, info.st_nlink) == (
            old.st_mode, old.st_uid, old.st_gid, old.st_nlink), kind
        assert version_in(kind, path) == (1 if expected == "saved" else 0), kind
        if case.startswith("hard-linked"):
            assert os.stat(path + ".link").st_ino == info.st_ino


# ------------------------------------------------------------- killed saves
#
# A save killed at any point leaves the target with its old or its new
# content once the file or its folder is saved into again (a load before
# that refuses a partly written file), and no hidden file for good. The children are killed at points they are known to have
# reached: by the file size limit while the new content is written (the
# kernel then kills them with SIGXFSZ at that byte), or traced one system
# call at a time until they are seen part way through rewriting the target in
# place.


def chessboard_of(columns):
    board = mc.ChessboardInfo()
    board.grid_size = [columns, 40]
    return board


# kind: (suffix, save(version, path), what meets a half-written file first: a load or a save)
KILLED_SAVES = {
    "cloud ply": ("ply", lambda v, p: io.save(some_cloud(100_000 + v), p), "load"),
    "cloud pcd": ("pcd", lambda v, p: io.save(some_cloud(100_000 + v), p), "save"),
    "stereo set": ("ksv", lambda v, p: io.save(some_stereo_set(600 + v), p), "load"),
    "marker": ("xml", lambda v, p: mc.save_marker([mc.STagInfo() for _ in range(3000 + v)], str(p)), "load"),
    "svg sheet": ("svg", lambda v, p: vision.generate_markers(chessboard_of(60 + v), dpi=30.0,
                                                             output_svg_path=str(p)), "save"),
}


@pytest.fixture(scope="module")
def killed_save_contents(tmp_path_factory):
    """{kind: (old bytes, new bytes)}, saved undisturbed."""
    folder = tmp_path_factory.mktemp("reference")
    contents = {}
    for kind, (suffix, save, _) in KILLED_SAVES.items():
        versions = []
        for version in (0, 1):
            path = folder / f"{version}.{suffix}"
            save(version, path)
            versions.append(path.read_bytes())
        contents[kind] = tuple(versions)
    return contents


LIBC = ctypes.CDLL(None, use_errno=True)
LIBC.ptrace.restype = ctypes.c_long
LIBC.ptrace.argtypes = [ctypes.c_long, ctypes.c_long, ctypes.c_void_p, ctypes.c_void_p]
PTRACE_TRACEME, PTRACE_SYSCALL = 0, 24
CANNOT_BE_TRACED = 2


def start_child(function, file_size_limit=None, traced=False):
    """Forks a child running `function()`; it exits with 0 when that returns,
    1 when it raises. With a file size limit, a write past it kills the child.
    A traced child stops before it starts, for trace_until to run it."""
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            if file_size_limit is not None:
                signal.signal(signal.SIGXFSZ, signal.SIG_DFL)  # the interpreter ignores it
                resource.setrlimit(resource.RLIMIT_CORE, (0, resource.getrlimit(resource.RLIMIT_CORE)[1]))
                resource.setrlimit(resource.RLIMIT_FSIZE, (file_size_limit, file_size_limit))
            if traced:
                if LIBC.ptrace(PTRACE_TRACEME, 0, None, None) != 0:
                    code = CANNOT_BE_TRACED
                    raise OSError(ctypes.get_errno(), "cannot be traced")
                os.kill(os.getpid(), signal.SIGSTOP)
            function()
            code = 0
        finally:
            os._exit(code)
    if traced:
        _, status = os.waitpid(pid, 0)
        if os.WIFEXITED(status) and os.WEXITSTATUS(status) == CANNOT_BE_TRACED:
            pytest.skip("a child process cannot be traced here")
        assert os.WIFSTOPPED(status), status
    return pid


def writing_position(pid, path):
    """Where the process writes `path` (None when it has it open for writing nowhere)."""
    folder = f"/proc/{pid}/fd"
    for fd in os.listdir(folder):
        try:
            if os.readlink(os.path.join(folder, fd)) != path:
                continue
            with open(f"/proc/{pid}/fdinfo/{fd}") as info:
                fields = dict(line.split(":", 1) for line in info.read().splitlines() if ":" in line)
        except OSError:
            continue
        if int(fields["flags"], 8) & os.O_ACCMODE != os.O_RDONLY:
            return int(fields["pos"])
    return None


def stop_when(pid, seen):
    """Runs the traced child one system call at a time until `seen()` and
    leaves it stopped there (True); False when the child ended first."""
    signal_to_pass = 0
    while True:
        assert LIBC.ptrace(PTRACE_SYSCALL, pid, None, ctypes.c_void_p(signal_to_pass)) == 0, ctypes.get_errno()
        _, status = os.waitpid(pid, 0)
        if not os.WIFSTOPPED(status):
            return False
        signal_to_pass = 0 if os.WSTOPSIG(status) == signal.SIGTRAP else os.WSTOPSIG(status)
        if seen():
            return True


def kill_when(pid, seen):
    """Runs the traced child one system call at a time until `seen()`, kills it
    there and returns True; False when the child ended first."""
    if not stop_when(pid, seen):
        return False
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
    return True


def rewriting(pid, path, size, single_write):
    """Whether the traced child is seen part way through rewriting `path` in
    place. Part way: some but not all of its `size` bytes written; for
    content written in one system call, the old content kept beside it and
    the new one not yet written."""

    def seen():
        position = writing_position(pid, path)
        if single_write:
            kept = any(name.startswith(".kst-keep-") for name in os.listdir(os.path.dirname(path)))
            return kept and (position is None or position < size)
        return position is not None and 0 < position < size

    return seen


def kill_while_rewriting(pid, path, size, single_write):
    """Kills the traced child once it is seen part way through rewriting
    `path` in place (see rewriting)."""
    return kill_when(pid, rewriting(pid, path, size, single_write))


def hidden_files(folder):
    return [name for name in files_in(folder) if name.startswith(".")]


@pytest.mark.parametrize("kind", list(KILLED_SAVES))
def test_a_save_killed_while_writing_leaves_the_old_file_and_no_temporary(tmp_path, kind, killed_save_contents):
    suffix, save, _ = KILLED_SAVES[kind]
    old, new = killed_save_contents[kind]
    target = tmp_path / f"data.{suffix}"
    target.write_bytes(old)
    for fraction in (0.05, 0.3, 0.6, 0.95):
        pid = start_child(lambda: save(1, target), file_size_limit=max(4096, int(fraction * len(new))))
        _, status = os.waitpid(pid, 0)
        assert os.WIFSIGNALED(status) and os.WTERMSIG(status) == signal.SIGXFSZ, (fraction, status)
        assert target.read_bytes() == old, fraction
        # a temporary file the kill left has a hidden name
        assert set(files_in(tmp_path)) - set(hidden_files(tmp_path)) == {target.name}
    # the next save in the folder removes what dead saves left
    io.save(image_set(np.zeros((2, 2), np.uint8)), tmp_path / "other.png")
    assert files_in(tmp_path) == sorted([target.name, "other.png"])
    assert target.read_bytes() == old


def kept_copy(folder):
    """The one copy of old content a rewrite in place keeps in `folder`."""
    copies = [name for name in files_in(folder) if name.startswith(".kst-keep-")]
    assert len(copies) == 1, copies
    return Path(folder) / copies[0]


@pytest.mark.parametrize("kind", list(KILLED_SAVES))
def test_a_rewrite_in_place_killed_half_way_is_refused_by_loads_and_put_back_by_a_save(tmp_path, kind,
                                                                                      killed_save_contents):
    """A load never writes: it refuses the partly written file, naming where
    its previous content is kept; the next save into the folder puts that
    content back."""
    suffix, save, first = KILLED_SAVES[kind]
    old, new = killed_save_contents[kind]
    target = tmp_path / f"data.{suffix}"
    # a second hard link: only a rewrite in place keeps it sharing the content
    second = tmp_path / f"second.{suffix}"
    target.write_bytes(old)
    os.link(target, second)
    pid = start_child(lambda: save(1, target), traced=True)
    assert kill_while_rewriting(pid, str(target), len(new), single_write=suffix in ("xml", "svg"))
    copy = kept_copy(tmp_path)
    half_written = target.read_bytes()
    load = (lambda: mc.load_marker(str(target))) if suffix == "xml" else (lambda: io.load(target))
    if first == "load" and half_written == old:
        load()  # killed before it wrote: the old content, whole
    elif first == "load":
        with pytest.raises(kestrava.IOError, match=copy.name):
            load()
        assert target.read_bytes() == half_written
    io.save(image_set(np.zeros((2, 2), np.uint8)), tmp_path / "other.png")
    assert target.read_bytes() == old
    assert os.stat(second).st_ino == os.stat(target).st_ino
    assert files_in(tmp_path) == sorted([target.name, second.name, "other.png"])
    if first == "load":
        load()
    # and a save that is not killed still rewrites both names
    save(1, target)
    assert os.stat(second).st_ino == os.stat(target).st_ino
    assert without_time(target.read_bytes()) == without_time(new)


def without_time(content):
    """A file's content less the time a marker file notes it was written at."""
    return b"\n".join(line for line in content.split(b"\n") if not line.startswith(b"<!--Written by"))


# files a user may name as a save names its hidden files
LOOK_ALIKES = [".kst-backup.txt", ".kst-abc123", ".kst-Ab3dE9.ply", ".kst-keep-123", ".kst-keep-notes"]


@pytest.fixture
def folder_on(request, tmp_path):
    """An empty folder on the file system the test is parametrized with:
    "tmp_path" (the test's own folder, wherever that is) or a new mount of
    that type (skipped where mounting is not allowed)."""
    if request.param == "tmp_path":
        yield tmp_path
        return
    folder = tmp_path / request.param
    folder.mkdir()
    mounted = subprocess.run(["mount", "-t", request.param, "-o", "mode=0700", "kestrava-test", str(folder)],
                             capture_output=True)
    if mounted.returncode != 0:
        pytest.skip(f"cannot mount a {request.param} here")
    try:
        yield folder
    finally:
        subprocess.run(["umount", str(folder)], check=True)


def keeps_user_attributes(folder):
    """Whether the folder's file system keeps user extended attributes, which
    mark a save's temporary files (tmpfs before Linux 6.6 and ramfs keep none)."""
    try:
        os.setxattr(folder, "user.kestrava.probe", b"1")
    except OSError as e:
        if e.errno == errno.EOPNOTSUPP:
            return False
        raise
    os.removexattr(folder, "user.kestrava.probe")
    return True


def save_small_image(path):
    io.save(image_set(np.zeros((4, 4), np.uint8)), path)
    return "saved"


@pytest.mark.parametrize("folder_on", ["tmp_path", "ramfs"], indirect=True)
def test_saves_and_loads_remove_what_dead_saves_left_and_nothing_else(folder_on, capfd):
    """What a dead save left is removed, and files the user named alike stay;
    where the file system keeps no mark to tell them apart, the dead save's
    file stays as well, named in a warning."""
    data = folder_on / "data.png"
    io.save(image_set(ramp((4, 4), np.uint8)), data)
    data_content = data.read_bytes()
    # also one named as the copy a rewrite in place of data.png would keep
    look_alikes = LOOK_ALIKES + [f".kst-keep-{os.stat(data).st_ino}"]
    for name in look_alikes:
        (folder_on / name).write_bytes(f"the user's {name}".encode())
    # a save killed once its temporary file has a name, before it replaces its
    # target (a new file's gets no other name than the target's)
    io.save(image_set(ramp((3, 3), np.uint8)), folder_on / "killed.png")
    pid = start_child(lambda: io.save(image_set(ramp((5, 5), np.uint8)), folder_on / "killed.png"), traced=True)
    assert kill_when(pid, lambda: set(hidden_files(folder_on)) - set(look_alikes))
    dead = set(hidden_files(folder_on)) - set(look_alikes)
    assert len(dead) == 1
    capfd.readouterr()

    # a save is dead once its process is: another process's save into the folder looks
    assert in_child(save_small_image, str(folder_on / "other.png")) == "saved"
    io.load(data)
    warnings = capfd.readouterr().err
    stays = [] if keeps_user_attributes(folder_on) else list(dead)
    assert files_in(folder_on) == sorted(look_alikes + stays + ["data.png", "killed.png", "other.png"])
    assert all(name in warnings for name in stays)
    for name in look_alikes:
        assert (folder_on / name).read_bytes() == f"the user's {name}".encode(), name
    assert data.read_bytes() == data_content


@pytest.mark.parametrize("change", ["another file has its inode", "a new file has its name", "it was edited"])
def test_a_kept_copy_goes_back_only_into_the_file_it_was_taken_from(tmp_path, change, killed_save_contents, capfd):
    """A rewrite in place is killed half way; what happens to the file before
    the next save or load decides whether its kept old content goes back."""
    _, save, _ = KILLED_SAVES["cloud pcd"]
    old, new = killed_save_contents["cloud pcd"]
    scan, link = tmp_path / "scan.pcd", tmp_path / "scan-link.pcd"
    scan.write_bytes(old)
    os.link(scan, link)
    pid = start_child(lambda: save(1, scan), traced=True)
    assert kill_while_rewriting(pid, str(scan), len(new), single_write=False)
    copy = kept_copy(tmp_path)

    if change == "it was edited":
        changed = scan
        with open(scan, "r+b") as file:
            file.seek(len(old) // 2)
            file.write(b"edited by hand")
    else:
        scan.unlink()
        link.unlink()
        if change == "another file has its inode":
            changed = tmp_path / "notes0.txt"
            changed.write_bytes(b"my notes\n")
        else:
            changed = scan
            elsewhere = tmp_path / "elsewhere"
            elsewhere.mkdir()
            io.save(some_cloud(77), elsewhere / "scan.pcd")
            changed.write_bytes((elsewhere / "scan.pcd").read_bytes())
            shutil.rmtree(elsewhere)
    content = changed.read_bytes()
    capfd.readouterr()

    io.save(kestrava.SharedImageSet(np.zeros((1, 4, 4), np.uint8)), str(tmp_path / "other.png"))
    assert changed.read_bytes() == content
    if changed.suffix == ".pcd":
        try:
            io.load(changed)
        except kestrava.IOError:
            assert change == "it was edited"  # half written and edited: no cloud, but the user's
        assert changed.read_bytes() == content
    # the old content stays, and the log names where
    assert copy.read_bytes()[: len(old)] == old
    assert copy.name in capfd.readouterr().err


@contextmanager
def append_only(folder):
    """The folder made append-only: files can be made in it, but not removed."""
    if subprocess.run(["chattr", "+a", str(folder)], capture_output=True).returncode != 0:
        pytest.skip("the folder cannot be made append-only here")
    try:
        yield
    finally:
        subprocess.run(["chattr", "-a", str(folder)], check=True)


def save_outcome(save, *arguments):
    """What `save(*arguments)` gave: "saved" or the IOError's text."""
    os.dup2(os.open(os.devnull, os.O_WRONLY), 2)  # a save stuck in a loop would flood the log
    try:
        save(*arguments)
        return "saved"
    except kestrava.IOError as e:
        return f"IOError: {e}"


# target: (how the file is made before the save, or None for a new file)
APPEND_ONLY_TARGETS = {
    "new file": None,
    "file of one name": lambda path: io.save(some_cloud(10), path),
    "hard-linked file": lambda path: (io.save(some_cloud(10), path), os.link(path, path.with_name("link.ply"))),
}


@pytest.mark.parametrize("folder_on", ["tmp_path", "tmpfs"], indirect=True)
@pytest.mark.parametrize("target", list(APPEND_ONLY_TARGETS))
def test_saves_into_an_append_only_folder_leave_no_file_nobody_can_remove(folder_on, target):
    """A folder that takes new files but lets none go (chattr +a): a new file
    gets its name without a rename, an existing one is written in place, as
    writing it would, and nothing is left beside them; in a new process too
    (which first looks through the folder for dead saves' files)."""
    reference = folder_on / "reference"
    reference.mkdir()
    for version in (11, 12):
        io.save(some_cloud(version), reference / f"{version}.ply")
    scan = folder_on / "scan.ply"
    if APPEND_ONLY_TARGETS[target]:
        APPEND_ONLY_TARGETS[target](scan)
    before = files_in(folder_on)
    with append_only(folder_on):
        assert in_child(save_outcome, io.save, some_cloud(11), str(scan), deadline=120) == "saved"
        assert scan.read_bytes() == (reference / "11.ply").read_bytes()
        io.save(some_cloud(12), scan)
        assert scan.read_bytes() == (reference / "12.ply").read_bytes()
        assert files_in(folder_on) == sorted(set(before) | {scan.name})
        if target == "hard-linked file":
            assert os.stat(scan).st_ino == os.stat(folder_on / "link.ply").st_ino


def plant(path, content, mode):
    with open(path, "xb") as planted:
        planted.write(content)
    os.chmod(path, mode)


# who made the copy found beside the file, and its mode
PLANTED_COPIES = {
    "another user's": (True, 0o600),
    "the user's, others of its group may write it": (False, 0o620),
    "the user's, anyone may write it": (False, 0o602),
}


@pytest.mark.parametrize("planted", list(PLANTED_COPIES))
def test_a_kept_copy_others_could_have_written_is_never_put_back(shared_folder, planted, killed_save_contents):
    """A rewrite in place is killed half way in a folder everyone may write
    (as /tmp); its kept copy is replaced by one with the same record, whose
    old content is someone else's choice where the file holds new content
    already (the only place a put-back copy is not compared with the file).
    A load of the file and another process's save into the folder leave the
    file as it is; a save of the file writes it whole."""
    foreign, mode = PLANTED_COPIES[planted]
    if foreign and os.geteuid() != 0:
        pytest.skip("files of another user can only be made by root")
    folder = Path(shared_folder)
    os.chmod(folder, 0o1777)
    _, save, _ = KILLED_SAVES["cloud pcd"]
    old, new = killed_save_contents["cloud pcd"]
    scan, link = folder / "scan.pcd", folder / "scan-link.pcd"
    scan.write_bytes(old)
    os.link(scan, link)
    pid = start_child(lambda: save(1, scan), traced=True)
    assert kill_while_rewriting(pid, str(scan), len(new), single_write=False)
    copy = kept_copy(folder)
    kept = copy.read_bytes()
    assert kept[: len(old)] == old
    half_written = scan.read_bytes()
    rewritten = next(i for i, (a, b) in enumerate(zip(half_written, new)) if a != b) // 4096 * 4096
    assert rewritten > 0
    forged = (b"chosen by someone else " * rewritten)[:rewritten] + kept[rewritten:]
    copy.unlink()
    if foreign:
        in_child(plant, str(copy), forged, mode, user=unprivileged_user())
    else:
        plant(copy, forged, mode)

    with pytest.raises(kestrava.IOError, match=copy.name):
        io.load(scan)  # half written, and the copy its mark names is not one to trust
    assert scan.read_bytes() == half_written
    assert in_child(save_small_image, str(folder / "other.png")) == "saved"
    assert scan.read_bytes() == half_written
    # the user's own save of the file is not stopped by it, and leaves it alone
    save(1, scan)
    assert scan.read_bytes() == new
    assert copy.read_bytes() == forged


IN_ACCESS, IN_ALL_EVENTS, IN_NONBLOCK = 0x1, 0xFFF, 0o4000
INOTIFY_EVENT = struct.Struct("iIII")


@contextmanager
def listing_reads(folder):
    """Yields a function that counts the reads of the folder's list of files
    so far: the kernel reports each as an access to the folder (inotify joins
    a run of them with no other event between into one)."""
    fd = LIBC.inotify_init1(IN_NONBLOCK)
    if fd < 0 or LIBC.inotify_add_watch(fd, os.fsencode(folder), IN_ALL_EVENTS) < 0:
        pytest.skip("inotify is not available here")
    reads = 0

    def count():
        nonlocal reads
        while True:
            try:
                events = os.read(fd, 1 << 16)
            except BlockingIOError:
                return reads
            offset = 0
            while offset < len(events):
                _, mask, _, name_length = INOTIFY_EVENT.unpack_from(events, offset)
                reads += bool(mask & IN_ACCESS) and name_length == 0
                offset += INOTIFY_EVENT.size + name_length

    try:
        yield count
    finally:
        os.close(fd)


def test_saves_into_a_folder_read_its_list_of_files_at_most_once_per_process(tmp_path):
    """Saves of new frames, a save replacing a file, a rewrite in place and a
    load: only the first save of the process looks through the folder for
    what dead saves left."""
    for i in range(200):
        (tmp_path / f"earlier_{i:03d}.png").write_bytes(b"")
    with listing_reads(tmp_path) as reads:
        for i in range(3):
            save_small_image(tmp_path / f"frame_{i}.png")
        save_small_image(tmp_path / "frame_0.png")
        os.link(tmp_path / "frame_1.png", tmp_path / "frame_1-link.png")
        save_small_image(tmp_path / "frame_1.png")
        io.load(tmp_path / "frame_2.png")
        assert reads() <= 1


# ------------------------------------------------------ other users' files
#
# In a folder everyone may write (mode 1777, as /tmp), another user may make
# any file name there and lock the files they make. A hard-linked file is
# rewritten in place, so its save keeps a copy of the old content beside it.


def hold_file(path, ready, release):
    """As another user: makes `path`, takes a shared lock on it, tells `ready`
    and keeps the lock until `release` ends."""
    with open(path, "xb") as made:
        made.write(b"another user's file")
        made.flush()
        fcntl.flock(made, fcntl.LOCK_SH)
        os.write(ready, b"1")
        os.read(release, 1)


@contextmanager
def another_users_file(path, locked):
    """`path` made by another user, who holds a lock on it while `locked`."""
    user = unprivileged_user()
    if user.pw_uid == os.geteuid():
        pytest.skip("files of another user can only be made by root")
    ready_read, ready_write = os.pipe()
    release_read, release_write = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            os.setgroups([])
            os.setgid(user.pw_gid)
            os.setuid(user.pw_uid)
            os.close(release_write)
            hold_file(path, ready_write, release_read) if locked else plant(path, b"another user's file", 0o644)
        finally:
            os._exit(0)
    os.close(ready_write)
    os.close(release_read)
    if locked:
        assert os.read(ready_read, 1) == b"1", "the other user's file was not made"
    try:
        if not locked:
            os.waitpid(pid, 0)
        assert os.stat(path).st_uid == user.pw_uid
        yield
    finally:
        os.close(release_write)
        os.close(ready_read)
        if locked:
            os.waitpid(pid, 0)


@pytest.mark.parametrize("locked", [True, False], ids=["locked", "not locked"])
def test_another_users_file_neither_holds_up_nor_stops_a_save_in_a_shared_folder(shared_folder, locked):
    """The other user names a file as the copy of t.ply was once named
    (".kst-keep-" and its inode number, which `ls -i` shows), and may lock it:
    the save of t.ply ends, writes it, and leaves that file alone."""
    folder = Path(shared_folder)
    os.chmod(folder, 0o1777)
    target, link = folder / "t.ply", folder / "h.ply"
    io.save(some_cloud(10), target)
    os.link(target, link)
    reference = folder / "reference.ply"
    io.save(some_cloud(11), reference)
    planted = folder / f".kst-keep-{os.stat(target).st_ino}"
    with another_users_file(planted, locked):
        assert in_child(save_outcome, io.save, some_cloud(11), str(target), deadline=120) == "saved"
        assert target.read_bytes() == reference.read_bytes()
        assert os.stat(link).st_ino == os.stat(target).st_ino
        assert planted.read_bytes() == b"another user's file"
        assert files_in(folder) == sorted([target.name, link.name, reference.name, planted.name])


# --------------------------------------- file systems without birth times
#
# ext4 made with 128-byte inodes (as ext2, ext3 and older ext4) keeps no
# birth time, and hands a freed inode number to the next new file.


@pytest.fixture
def ext4_without_birth_times(tmp_path):
    """A folder on a loop-mounted ext4 with 128-byte inodes."""
    image, folder = tmp_path / "ext4.img", tmp_path / "mounted"
    folder.mkdir()
    with open(image, "wb") as made:
        made.truncate(32 << 20)
    if shutil.which("mkfs.ext4") is None:
        pytest.skip("mkfs.ext4 is not installed")
    subprocess.run(["mkfs.ext4", "-q", "-F", "-I", "128", str(image)], check=True, capture_output=True)
    if subprocess.run(["mount", "-o", "loop", str(image), str(folder)], capture_output=True).returncode != 0:
        pytest.skip("cannot mount a file system image here")
    try:
        yield folder
    finally:
        subprocess.run(["umount", str(folder)], check=True)


@pytest.mark.parametrize("then", ["load it", "save another file"])
def test_a_kept_copy_never_goes_into_a_new_file_that_took_its_inode_number(ext4_without_birth_times, then,
                                                                            killed_save_contents, capfd):
    """A rewrite in place of t.ply is killed half way; the user removes t.ply
    and its second name and writes a new, complete t.ply, which gets the same
    inode number. A load of it, or a save into the folder, leaves it as the
    user wrote it; the old content stays in its copy, named in a warning."""
    folder = ext4_without_birth_times
    _, save, _ = KILLED_SAVES["cloud ply"]
    old, new = killed_save_contents["cloud ply"]
    target, link = folder / "t.ply", folder / "h.ply"
    target.write_bytes(old)
    os.link(target, link)
    inode = os.stat(target).st_ino
    pid = start_child(lambda: save(1, target), traced=True)
    assert kill_while_rewriting(pid, str(target), len(new), single_write=False)
    copy = kept_copy(folder)
    target.unlink()
    link.unlink()
    # the user's new file holds what the killed save was writing: all of it
    # the recorded new content
    target.write_bytes(new)
    if os.stat(target).st_ino != inode:
        pytest.skip("the file system did not hand the inode number on")
    capfd.readouterr()

    if then == "load it":
        assert len(io.load(target)[0].points) == 100_001
    else:
        assert in_child(save_small_image, str(folder / "other.png")) == "saved"
    assert target.read_bytes() == new
    assert copy.read_bytes()[: len(old)] == old
    if then == "save another file":
        assert copy.name in capfd.readouterr().err


# ------------------------------------------------- loads during a rewrite


def test_loads_in_the_process_never_see_a_rewrite_in_place_half_done(tmp_path):
    """Four threads save one of four clouds into a hard-linked file (so it is
    rewritten in place) while four threads load it: every load returns one
    whole cloud. The clouds differ only in their points' value, so a mix of
    two has the size of either."""
    target = tmp_path / "t.ply"
    clouds = [kestrava.PointCloud(np.full((20_000, 3), float(k))) for k in range(4)]
    io.save(clouds[0], target)
    os.link(target, tmp_path / "h.ply")
    mixed, loads, errors = [], [], []

    def saver(k):
        try:
            for _ in range(30):
                io.save(clouds[k], target)
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(repr(e))

    def loader():
        try:
            for _ in range(30):
                points = io.load(target)[0].points
                values = np.unique(points)
                loads.append(len(points))
                if len(values) != 1 or len(points) != 20_000:
                    mixed.append(values.tolist())
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(repr(e))

    threads = [threading.Thread(target=saver, args=(k,)) for k in range(4)]
    threads += [threading.Thread(target=loader) for _ in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert errors == []
    assert len(loads) == 120
    assert mixed == []
    assert files_in(tmp_path) == ["h.ply", "t.ply"]


def save_until_a_signal(path):
    """Saves `path`, with a signal (whose handler does nothing) on the way."""
    signal.signal(signal.SIGALRM, lambda *_: None)
    signal.alarm(2)
    return save_outcome(io.save, some_cloud(7), path)


def test_a_save_waiting_for_another_save_of_its_file_has_an_end(tmp_path, killed_save_contents):
    """Another process of the user's rewrites the file in place and is held
    there: a save of the file waits for it, but a signal (or, failing that,
    a minute) ends the wait with an error, and the file is left to the
    other save."""
    _, save, _ = KILLED_SAVES["cloud pcd"]
    old, new = killed_save_contents["cloud pcd"]
    scan = tmp_path / "scan.pcd"
    scan.write_bytes(old)
    os.link(scan, tmp_path / "scan-link.pcd")
    pid = start_child(lambda: save(1, scan), traced=True)
    try:
        assert stop_when(pid, rewriting(pid, str(scan), len(new), single_write=False))
        half_written = scan.read_bytes()
        outcome = in_child(save_until_a_signal, str(scan), deadline=120)
        assert outcome.startswith("IOError") and "another save of the file" in outcome, outcome
        assert scan.read_bytes() == half_written
    finally:
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
