/** The transparent layer under an open drop-down menu (which sits above it, at z-50): a click
 * anywhere outside the menu closes it. */
export function MenuBackdrop({ onClose }: { onClose: () => void }) {
  return <div className="fixed inset-0 z-40" aria-hidden="true" onClick={onClose} />;
}
