// One attachment inside a bubble, in the form its kind takes: a picture, a video, a voice message,
// a contact or location card, or a named file row; each can be saved.
import { useEffect, useRef, useState } from 'react';
import { assetUrl } from '../../foundations';
import {
  type MessageAttachment,
  ATTACHMENT_ICONS,
  ATTACHMENT_LABELS,
  attachmentDisplayName,
  saveButtonName,
  attachmentKind,
  attachmentSizeText,
  isAudioAttachment,
  isContactFile,
  isFetchablePicture,
  isImageAttachment,
  isVideoAttachment,
} from '../../records';
import { AudioMessagePlayer } from './AudioMessagePlayer';
import { ContactFileCard } from './ContactFileCard';
import { cachedAttachmentData, cachedPictureThumbnail, isPictureAddress } from './attachmentCaches';
import { releasePictureOnRemoval } from './releasePicture';
import { saveAttachment } from './saveAttachment';
import { VideoAttachment } from './VideoAttachment';

export interface AttachmentViewProps {
  backupId: string;
  attachment: MessageAttachment;
  onOpenLightbox?: (dataUrl: string) => void;
}

function SaveIcon() {
  return (
    <svg viewBox="0 0 16 16" width="14" height="14" fill="none" aria-hidden="true">
      <path
        d="M8 2v8m0 0L5 7m3 3l3-3M2.5 11v2.5h11V11"
        stroke="currentColor"
        strokeWidth="1.6"
        strokeLinecap="round"
        strokeLinejoin="round"
      />
    </svg>
  );
}

function HoverSaveButton({ onSave, name }: { onSave: () => void; name: string }) {
  return (
    <button
      type="button"
      title="Save to disk"
      aria-label={name}
      onClick={(event) => {
        // The picture under the button must not open as well.
        event.stopPropagation();
        event.preventDefault();
        onSave();
      }}
      className="absolute top-1.5 right-1.5 z-10 flex h-7 w-7 items-center justify-center rounded-full bg-black/55 text-white opacity-0 group-hover:opacity-100 hover:bg-black/75 focus-visible:opacity-100"
    >
      <SaveIcon />
    </button>
  );
}

function FileRow({ attachment, onSave }: { attachment: MessageAttachment; onSave: () => void }) {
  const kind = attachmentKind(attachment);
  const size = attachmentSizeText(attachment.total_bytes);
  const name =
    attachmentDisplayName(attachment) ?? (attachment.mime_type || ATTACHMENT_LABELS[kind]);
  return (
    <div
      className="flex max-w-full items-center gap-2 rounded-lg bg-gray-100 px-2 py-1 text-xs dark:bg-gray-800"
      data-testid="attachment-file"
    >
      <span aria-hidden="true">{ATTACHMENT_ICONS[kind]}</span>
      <span className="min-w-0 flex-1 truncate">
        {name}
        {size !== '' && <span className="opacity-60">{` (${size})`}</span>}
      </span>
      {attachment.path !== null ? (
        <button
          type="button"
          onClick={onSave}
          title="Save this file to your computer"
          aria-label={saveButtonName(attachment)}
          className="shrink-0 text-(--vlm-link)"
        >
          Save
        </button>
      ) : (
        <span className="shrink-0 opacity-70">(not in backup)</span>
      )}
    </div>
  );
}

export function AttachmentView({ backupId, attachment, onOpenLightbox }: AttachmentViewProps) {
  const { path } = attachment;
  const isPicture = isImageAttachment(attachment) && path !== null;
  const [picture, setPicture] = useState<string | null>(null);
  const [failed, setFailed] = useState(false);
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  useEffect(() => {
    if (!isPicture || path === null) return;
    // A file that only counts as a picture for want of a type is not read whole.
    if (!isFetchablePicture(attachment)) {
      setFailed(true);
      return;
    }
    let wanted = true;
    cachedPictureThumbnail(backupId, path).then(
      (url) => {
        if (!wanted) return;
        if (isPictureAddress(url)) setPicture(url);
        else setFailed(true);
      },
      () => {
        if (wanted) setFailed(true);
      },
    );
    return () => {
      wanted = false;
    };
    // The attachment record itself is new on every message list; its path and type decide.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [backupId, path, isPicture, attachment.mime_type, attachment.filename]);

  const save = () => void saveAttachment(backupId, attachment);
  // The viewer shows the full picture, read when it is asked for; the bubble's smaller copy stands
  // in when the full one cannot be had.
  const openFull = (shown: string) => {
    if (!onOpenLightbox || path === null) return;
    cachedAttachmentData(backupId, path).then(
      (url) => {
        if (mounted.current) onOpenLightbox(url.startsWith('data:image/') ? url : shown);
      },
      () => {
        if (mounted.current) onOpenLightbox(shown);
      },
    );
  };

  if (isPicture && !failed) {
    if (picture === null) {
      return (
        <div className="flex h-28 w-28 items-center justify-center rounded-xl bg-gray-100 text-xs text-gray-500 dark:bg-gray-800">
          Loading…
        </div>
      );
    }
    return (
      <div className="group relative max-w-full">
        <button
          type="button"
          title="View full size"
          onClick={() => openFull(picture)}
          className="block max-w-full cursor-zoom-in"
        >
          <img
            ref={releasePictureOnRemoval}
            src={picture}
            decoding="async"
            alt={attachmentDisplayName(attachment) ?? 'Attachment'}
            onError={() => setFailed(true)}
            className="max-h-72 max-w-full rounded-xl object-contain"
          />
        </button>
        <HoverSaveButton onSave={save} name={saveButtonName(attachment)} />
      </div>
    );
  }
  if (path !== null && isVideoAttachment(attachment)) {
    return (
      <div className="group relative max-w-full">
        <VideoAttachment
          backupId={backupId}
          path={path}
          mime={attachment.mime_type}
          src={assetUrl(path)}
        />
        <HoverSaveButton onSave={save} name={saveButtonName(attachment)} />
      </div>
    );
  }
  if (path !== null && isAudioAttachment(attachment)) {
    return (
      <div className="flex items-center gap-1.5">
        <AudioMessagePlayer backupId={backupId} path={path} src={assetUrl(path)} />
        <button
          type="button"
          title="Save to disk"
          aria-label={saveButtonName(attachment)}
          onClick={save}
          className="text-gray-500 hover:text-gray-700 dark:hover:text-gray-300"
        >
          <SaveIcon />
        </button>
      </div>
    );
  }
  if (path !== null && isContactFile(attachment)) {
    return <ContactFileCard backupId={backupId} attachment={attachment} onSave={save} />;
  }
  return <FileRow attachment={attachment} onSave={save} />;
}
