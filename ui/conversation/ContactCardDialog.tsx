import { useEffect, useState } from 'react';
import { dialogAttributes, useDialogFocusTrap } from '../foundations';
import { ContactAvatar } from './Avatar';
import { cachedContactCard } from './caches';
import { CopyValueButton } from './CopyValueButton';
import { formatPhone, type ContactDetail, type LabeledValue } from '../records';

interface ContactCardDialogProps {
  backupId: string;
  contactId: number;
  onClose: () => void;
}

export function ContactCardDialog({ backupId, contactId, onClose }: ContactCardDialogProps) {
  const [card, setCard] = useState<ContactDetail | null>(null);
  const panel = useDialogFocusTrap<HTMLDivElement>(onClose);
  useEffect(() => {
    let wanted = true;
    setCard(null);
    // A card that cannot be read keeps saying "Loading…" until closed.
    cachedContactCard(backupId, contactId).then(
      (detail) => wanted && setCard(detail),
      () => undefined,
    );
    return () => {
      wanted = false;
    };
  }, [backupId, contactId]);

  const label = card ? `Contact card for ${card.display_name}` : 'Contact card';
  return (
    <div className="fixed inset-0 z-50 vlm-overlay bg-black/50 p-8" onClick={onClose}>
      <div
        ref={panel}
        {...dialogAttributes(label)}
        onClick={(event) => event.stopPropagation()}
        className="flex max-h-[80vh] w-full max-w-sm flex-col overflow-hidden rounded-xl bg-white shadow-xl dark:bg-gray-900"
      >
        <div className="min-h-0 flex-1 overflow-y-auto p-5">
          {card === null ? (
            <p className="py-8 text-center text-sm text-gray-500">Loading…</p>
          ) : (
            <CardBody backupId={backupId} card={card} />
          )}
        </div>
        <div className="border-t border-gray-200 p-3 dark:border-gray-700">
          <button
            type="button"
            data-autofocus
            onClick={onClose}
            title="Close this panel"
            className="w-full rounded-lg border border-gray-300 py-1.5 text-sm hover:bg-gray-50 dark:border-gray-600 dark:hover:bg-gray-800"
          >
            Close
          </button>
        </div>
      </div>
    </div>
  );
}

interface Section {
  heading: string;
  entries: LabeledValue[];
  copy: boolean;
  tabular?: boolean;
}

function sectionsOf(card: ContactDetail): Section[] {
  const sections: Section[] = [
    {
      heading: 'Phone',
      entries: card.phones.map((entry) => ({ ...entry, value: formatPhone(entry.value) })),
      copy: true,
      tabular: true,
    },
    { heading: 'Email', entries: card.emails, copy: true },
    { heading: 'Address', entries: card.addresses, copy: true },
    {
      heading: 'Birthday',
      entries: card.birthday ? [{ label: null, value: card.birthday }] : [],
      copy: false,
    },
    { heading: 'Other', entries: card.other, copy: true },
  ];
  return sections.filter((section) => section.entries.length > 0);
}

function CardBody({ backupId, card }: { backupId: string; card: ContactDetail }) {
  const role = [card.job_title, card.organization].filter(Boolean).join(' · ');
  return (
    <>
      <div className="flex items-center gap-3">
        <span className="rounded-full p-0.5 ring-2 ring-(--vlm-accent)">
          <ContactAvatar
            backupId={backupId}
            contact={{ id: card.id, display_name: card.display_name }}
            label={card.display_name}
            size={52}
          />
        </span>
        <div className="min-w-0">
          <h2 dir="auto" className="vlm-brand truncate text-lg font-semibold">
            {card.display_name}
          </h2>
          {role !== '' && (
            <div dir="auto" className="text-sm text-gray-600 dark:text-gray-300">
              {role}
            </div>
          )}
          {card.nickname && (
            <div className="text-xs text-gray-500 italic">
              &quot;<bdi>{card.nickname}</bdi>&quot;
            </div>
          )}
        </div>
      </div>
      {sectionsOf(card).map((section) => (
        <section key={section.heading} className="mt-4">
          <h3 className="text-[11px] font-semibold text-gray-500 uppercase">{section.heading}</h3>
          {section.entries.map((entry, i) => (
            <div key={i} className="group flex items-start gap-2 py-1">
              <div className="min-w-0 flex-1">
                {entry.label && (
                  <div dir="auto" className="text-[11px] text-gray-500 uppercase">
                    {entry.label}
                  </div>
                )}
                <div
                  dir="auto"
                  className={`text-sm break-words whitespace-pre-wrap ${section.tabular ? 'tabular-nums' : ''}`}
                >
                  {entry.value}
                </div>
              </div>
              {section.copy && (
                <CopyValueButton value={entry.value} label={section.heading.toLowerCase()} />
              )}
            </div>
          ))}
        </section>
      ))}
      {card.note && (
        <section className="mt-4">
          <h3 className="text-[11px] font-semibold text-gray-500 uppercase">Note</h3>
          <div
            dir="auto"
            className="mt-1 rounded-lg bg-gray-100 p-2 text-sm whitespace-pre-wrap dark:bg-gray-800"
          >
            {card.note}
          </div>
        </section>
      )}
    </>
  );
}
