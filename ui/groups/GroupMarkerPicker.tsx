// Choosing how a group is marked: a colour dot or an emoji.
import { useState } from 'react';
import { invokeCommand, platform } from '../foundations';
import { GroupColorPicker } from './GroupColorPicker';

/** Only a Mac answers a shortcut for its emoji picker from the page; Windows has Win+. itself. */
export function emojiPlaceholder(): string {
  const { isMac, isLinux } = platform();
  return isMac || isLinux ? 'Emoji: blank uses the color' : 'Emoji (Win+.): blank uses the color';
}

interface EmojiFieldProps {
  value: string;
  onChange: (icon: string) => void;
}

export function EmojiField({ value, onChange }: EmojiFieldProps) {
  const mac = platform().isMac;
  const [field, setField] = useState<HTMLInputElement | null>(null);
  return (
    <div className="flex items-center gap-1.5">
      <input
        ref={setField}
        type="text"
        maxLength={8}
        placeholder={emojiPlaceholder()}
        value={value}
        onChange={(event) => onChange(event.target.value)}
        className="min-w-0 flex-1 rounded border border-gray-300 bg-transparent px-2 py-1 text-[12px] dark:border-gray-600"
      />
      {mac && (
        <button
          type="button"
          title="Browse all emoji (⌃⌘Space)"
          onClick={() => {
            field?.focus();
            invokeCommand('open_emoji_picker').catch(() => undefined);
          }}
          className="shrink-0 rounded border border-gray-300 px-1.5 py-0.5 dark:border-gray-600"
        >
          😀
        </button>
      )}
    </div>
  );
}

interface GroupMarkerPickerProps {
  color: string;
  onColor: (color: string) => void;
  icon: string;
  onIcon: (icon: string) => void;
  swatchSize?: number;
}

const switchButton = 'rounded px-2.5 py-0.5 text-xs';

export function GroupMarkerPicker(props: GroupMarkerPickerProps) {
  const { color, onColor, icon, onIcon, swatchSize = 24 } = props;
  const [emojiMode, setEmojiMode] = useState(icon !== '');
  return (
    <div>
      <div className="inline-flex gap-1 rounded border border-gray-300 p-0.5 dark:border-gray-600">
        <button
          type="button"
          title="Mark this group with a colored dot"
          aria-pressed={!emojiMode}
          onClick={() => {
            setEmojiMode(false);
            onIcon('');
          }}
          className={`${switchButton} ${emojiMode ? '' : 'vlm-cta'}`}
        >
          Color dot
        </button>
        <button
          type="button"
          title="Mark this group with an emoji instead"
          aria-pressed={emojiMode}
          onClick={() => setEmojiMode(true)}
          className={`${switchButton} ${emojiMode ? 'vlm-cta' : ''}`}
        >
          Emoji
        </button>
      </div>
      <div className="mt-2">
        {emojiMode ? (
          <EmojiField value={icon} onChange={onIcon} />
        ) : (
          <GroupColorPicker value={color} onChange={onColor} size={swatchSize} />
        )}
      </div>
    </div>
  );
}
