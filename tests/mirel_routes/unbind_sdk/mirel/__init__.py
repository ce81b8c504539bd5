"""The test SDK stand-in with one more member, `unbind_owner`, importable as
`mirel` (the first name the bridge tries): a client that can undo the
owner's binding on the network. Everything else is the stand-in's."""
from mirelSDK import MIRELCore as _Core
from mirelSDK import Script

__all__ = ["MIRELCore", "Script"]


class MIRELCore(_Core):
    async def unbind_owner(self):
        result = await self._call("unbind_owner", (), {}, lambda: {"ok": True})
        self.owner = None
        return result
