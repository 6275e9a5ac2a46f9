"""A PATH for a test that lacks some commands: a folder of links to every other command of the
current PATH (the first of each name, as the shell finds it)."""
import os


def path_without(folder, *names):
    os.makedirs(folder, exist_ok=True)
    for directory in os.environ.get("PATH", "").split(os.pathsep):
        try:
            entries = os.listdir(directory)
        except OSError:
            continue
        for name in entries:
            link = os.path.join(folder, name)
            if name in names or os.path.lexists(link):
                continue
            os.symlink(os.path.join(directory, name), link)
    return folder
